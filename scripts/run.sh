#!/usr/bin/env bash
# Sets up, builds and starts tessella. With no display it shows what the program
# does instead: it runs on a private Xvfb, the sample picture is dropped onto it,
# and a PNG of the window is saved next to the build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build
if [ -n "${DISPLAY:-}" ]; then
    exec build/tessella.app/Contents/MacOS/tessella
fi
exec scripts/headless-demo.sh build
