#!/usr/bin/env bash
# Drops files onto tessella a thousand times in one run (under a private Xvfb) and
# prints its memory figures; fails when it does not end cleanly or its memory grows.
# Usage: scripts/soak.sh [build dir] [drops]   (defaults: build, 1000)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
drops=${2:-1000}
scripts/setup.sh
scripts/build.sh "$build_dir"
"$build_dir/tests/reliability/tessella_soak" "$drops"
