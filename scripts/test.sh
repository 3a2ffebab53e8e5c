#!/usr/bin/env bash
# Sets up, builds and runs every test; windowed tests start their own Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build -DTESSELLA_WERROR=ON
ctest --test-dir build --output-on-failure
