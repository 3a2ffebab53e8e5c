#!/usr/bin/env bash
# Sets up what building and running need, builds the programs alone and starts
# tessella. With no display it shows what the program does instead: tessella-render
# writes the mosaic the window would show of the sample picture, and the script says
# where. The tests and benchmarks are scripts/test.sh's.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh run
# A folder the tests were never configured in keeps them out (they need what
# scripts/test.sh installs); one that has them keeps them, unbuilt here.
tests=()
[ -e build/CMakeCache.txt ] || tests=(-DBUILD_TESTING=OFF)
scripts/build.sh build "${tests[@]}" --target tessella tessella-render
bundle=build/tessella.app/Contents/MacOS
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    exec "$bundle/tessella"
fi
"$bundle/tessella-render" -o "build/%s-mosaic.png" data/sample.jpg
echo "No display to open a window on: saved the mosaic tessella shows of data/sample.jpg as $PWD/build/sample-mosaic.png"
