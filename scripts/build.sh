#!/usr/bin/env bash
# Configures and builds into the given folder, everything or the named targets:
#   scripts/build.sh <build dir> [cmake options...] [--target <target>...]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$1
shift
options=()
while [ $# -gt 0 ] && [ "$1" != --target ]; do
    options+=("$1")
    shift
done
# Warnings are errors in every build the scripts make. A configured folder given no
# options is configured again by the build itself, when a CMakeLists.txt changed.
if [ ! -e "$build_dir/CMakeCache.txt" ] || [ ${#options[@]} -gt 0 ]; then
    cmake -S . -B "$build_dir" -DTESSELLA_WERROR=ON "${options[@]}" >/dev/null
fi
cmake --build "$build_dir" -j "$(nproc)" "$@"
