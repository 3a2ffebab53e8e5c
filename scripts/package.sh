#!/usr/bin/env bash
# Sets up what building and packaging need, builds the programs alone and makes the
# Debian package and its debug symbols package (`cpack -G DEB`), from the build's own
# debug information (RelWithDebInfo), saying where they are:
#   scripts/package.sh [build dir]   (default: build-package)
# A folder the tests were never configured in keeps them out; one that has them keeps
# them (CPack builds everything the folder has before it packages).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-package}
scripts/setup.sh package
tests=()
[ -e "$build/CMakeCache.txt" ] || tests=(-DBUILD_TESTING=OFF)
scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${tests[@]}"

rm -f "$build"/tessella_*.deb "$build"/tessella-dbgsym_*.ddeb
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log" >&2; exit 1; }
echo "Made $(echo "$build"/tessella_*.deb) and its debug symbols, $(echo "$build"/tessella-dbgsym_*.ddeb)"
