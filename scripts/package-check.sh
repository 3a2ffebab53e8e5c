#!/usr/bin/env bash
# Checks what the desktop and the distribution read from tessella: the desktop entry
# (desktop-file-validate), the AppStream metainfo (appstreamcli, no network), and the
# Debian package built by `cpack -G DEB` (lintian: fails on any error or warning, and
# shows the informational and pedantic notes). The package's version must also be the
# newest one in the changelog and in the metainfo's releases. Then the package is
# installed on this system, both programs are started from it (tessella until its
# window shows on a private Xvfb, then ended by SIGTERM, which must end it with 0),
# and it is purged, leaving none of its files; skipped where tessella is installed.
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

if dpkg-query -W -f='${Status}' tessella 2>/dev/null | grep -q "install ok installed"; then
    echo "tessella is installed on this system: the check of installing and removing the package is skipped"
else
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$(realpath "$package")" >"$build/package-install.log" ||
        { cat "$build/package-install.log" >&2; exit 1; }
    mapfile -t installed < <(dpkg-query -L tessella | grep -v '^/\.$')
    (
        source scripts/private-xvfb.sh
        tessella-render -o "$work/%s.png" /usr/lib/tessella/Resources/data/sample.jpg >"$work/render.log" 2>&1 ||
            { cat "$work/render.log" >&2; exit 1; }
        [ -s "$work/sample.png" ] || { echo "the installed tessella-render wrote no mosaic" >&2; exit 1; }
        WAYLAND_DISPLAY= tessella >"$work/tessella.log" 2>&1 &
        app_pid=$!
        timeout 60 xdotool search --sync --onlyvisible --pid "$app_pid" >/dev/null ||
            { cat "$work/tessella.log" >&2; echo "the installed tessella showed no window" >&2; exit 1; }
        kill -TERM "$app_pid"
        status=0
        wait "$app_pid" || status=$?
        app_pid=""
        [ "$status" -eq 0 ] || { cat "$work/tessella.log" >&2; echo "the installed tessella ended with $status" >&2; exit 1; }
    )
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q tessella >"$build/package-remove.log" ||
        { cat "$build/package-remove.log" >&2; exit 1; }
    for file in "${installed[@]}"; do
        if [ -e "$file" ] && ! dpkg -S "$file" >/dev/null 2>&1; then
            echo "removing the package left $file behind" >&2
            exit 1
        fi
    done
fi
echo "$package: desktop entry, metainfo and package checked; installed, started and removed"
