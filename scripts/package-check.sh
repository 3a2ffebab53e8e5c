#!/usr/bin/env bash
# Checks what the desktop and the distribution read from tessella: the desktop entry
# (desktop-file-validate), the AppStream metainfo (appstreamcli, no network), and the
# Debian package and its debug symbols package built by `cpack -G DEB` (lintian: fails
# on any error or warning, and shows the informational and pedantic notes). The
# package's version must also be the newest one in the changelog and in the metainfo's
# releases, every changelog entry must have its release notes in the metainfo, both
# must name the same home page, and the debug package must hold the symbols of every
# executable of the package, which is stripped.
# Then the package is installed on this system, both programs are started from it
# (tessella until its window shows on a private Xvfb, then ended by SIGTERM, which
# must end it with 0), and it is purged, leaving none of its files; skipped where
# tessella is installed.
# Usage: scripts/package-check.sh [build dir]   (default: build; the packages are made
# there by scripts/package.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
metainfo=$(echo packaging/*.metainfo.xml)
scripts/package.sh "$build" >/dev/null

fail() {
    echo "$*" >&2
    exit 1
}

desktop-file-validate packaging/*.desktop
# The metainfo names its developer in <developer>, as AppStream 1.0 (Debian 13) has it;
# AppStream 0.16 (Debian 12) does not know the tag yet and says so as an info only, so
# it is not held to its infos.
strict=--strict
appstreamcli --version | grep -q "AppStream version: 0\." && strict=""
appstreamcli validate --no-net $strict "$metainfo"

package=$(echo "$build"/tessella_*.deb)
debug_package=$(echo "$build"/tessella-dbgsym_*.ddeb)
[ -f "$debug_package" ] || fail "cpack made no debug symbols package beside $package"

version=$(dpkg-deb --field "$package" Version)
changelog_version=$(dpkg-parsechangelog --file packaging/changelog --show-field Version)
release_version=$(grep -o -m 1 '<release version="[^"]*"' "$metainfo" | cut -d '"' -f 2)
if [ "$changelog_version" != "$version" ] || [ "$release_version" != "$version" ]; then
    fail "package version $version, but the changelog's newest is $changelog_version" \
        "and the metainfo's newest release is $release_version"
fi
flat_metainfo=$(tr -s ' \n' ' ' <"$metainfo")
for entry in $(dpkg-parsechangelog --file packaging/changelog --all --format rfc822 | sed -n 's/^Version: //p'); do
    grep -q "<release version=\"$entry\"[^>]*> *<description>" <<<"$flat_metainfo" ||
        fail "the changelog's $entry has no release notes (<description>) in $metainfo"
done
homepage=$(dpkg-deb --field "$package" Homepage)
metainfo_homepage=$(grep -o '<url type="homepage">[^<]*' "$metainfo" | cut -d '>' -f 2)
[ -n "$homepage" ] && [ "$homepage" = "$metainfo_homepage" ] ||
    fail "the package's Homepage is '$homepage', the metainfo's '$metainfo_homepage'"

[ "$(dpkg-deb --field "$debug_package" Package)" = tessella-dbgsym ] &&
    [ "$(dpkg-deb --field "$debug_package" Version)" = "$version" ] &&
    dpkg-deb --field "$debug_package" Depends | grep -qF "tessella (= $version)" ||
    fail "$debug_package is not tessella's debug symbols package of version $version"
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb --extract "$package" "$unpacked/package"
dpkg-deb --extract "$debug_package" "$unpacked/debug"
executables=0
while IFS= read -r -d '' file; do
    file --brief "$file" | grep -q '^ELF' || continue
    executables=$((executables + 1))
    build_id=$(readelf --notes "$file" | sed -n 's/^ *Build ID: //p')
    symbols="$unpacked/debug/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug"
    readelf --sections "$file" | grep -q '\.debug_info' && fail "${file#"$unpacked"/package} is not stripped"
    [ -n "$build_id" ] && readelf --sections "$symbols" 2>/dev/null | grep -q '\.debug_info' ||
        fail "no debug symbols for ${file#"$unpacked"/package} (build id '$build_id') in $debug_package"
done < <(find "$unpacked/package" -type f -print0)
[ "$executables" -gt 0 ] || fail "no executables in $package"

lintian --fail-on error,warning --display-info --pedantic "$package" "$debug_package"

checked="desktop entry, metainfo, packages and debug symbols checked"
if dpkg-query -W -f='${Status}' tessella 2>/dev/null | grep -q "install ok installed"; then
    checked+="; installing, starting and removing skipped, as tessella is installed on this system"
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
    checked+="; installed, started and removed"
fi
echo "$package and $debug_package: $checked"
