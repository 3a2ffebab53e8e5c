#!/usr/bin/env bash
# Checks what the desktop and the distribution read from tessella: the desktop entry
# (desktop-file-validate), the AppStream metainfo (appstreamcli, no network), and the
# Debian package built by `cpack -G DEB` (lintian: fails on any error or warning, and
# shows the informational and pedantic notes). The package's version must also be the
# newest one in the changelog and in the metainfo's releases.
# Usage: scripts/package-check.sh [build dir]   (default: build; built here if needed)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
scripts/build.sh "$build" >/dev/null

desktop-file-validate packaging/*.desktop
appstreamcli validate --no-net --strict packaging/*.metainfo.xml

rm -f "$build"/tessella_*.deb
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log" >&2; exit 1; }
package=$(echo "$build"/tessella_*.deb)
version=$(dpkg-deb --field "$package" Version)
changelog_version=$(dpkg-parsechangelog --file packaging/changelog --show-field Version)
release_version=$(grep -o -m 1 '<release version="[^"]*"' packaging/*.metainfo.xml | cut -d '"' -f 2)
if [ "$changelog_version" != "$version" ] || [ "$release_version" != "$version" ]; then
    echo "package version $version, but the changelog's newest is $changelog_version" \
        "and the metainfo's newest release is $release_version" >&2
    exit 1
fi

lintian --fail-on error,warning --display-info --pedantic "$package"
echo "$package: desktop entry, metainfo and package checked"
