#!/usr/bin/env bash
# Configures and builds into the given folder: scripts/build.sh <build dir> [cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$1
shift
# Warnings are errors in every build the scripts make.
cmake -S . -B "$build_dir" -DTESSELLA_WERROR=ON "$@" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
