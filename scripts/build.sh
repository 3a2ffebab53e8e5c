#!/usr/bin/env bash
# Configures and builds into the given folder: scripts/build.sh <build dir> [cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$1
shift
cmake -S . -B "$build_dir" "$@" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
