#!/usr/bin/env bash
# Sets up, builds and starts tessella. With no display it shows what the program
# does instead: tessella-render writes the mosaic the window would show of the
# sample picture, and the script says where.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build
bundle=build/tessella.app/Contents/MacOS
if [ -n "${DISPLAY:-}" ]; then
    exec "$bundle/tessella"
fi
"$bundle/tessella-render" -o "build/%s-mosaic.png" data/sample.jpg
echo "No display to open a window on: saved the mosaic tessella shows of data/sample.jpg as $PWD/build/sample-mosaic.png"
