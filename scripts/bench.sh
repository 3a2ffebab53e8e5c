#!/usr/bin/env bash
# Sets up, builds in Release and runs every benchmark, printing each figure beside its
# reference and target: scripts/bench.sh [build dir, default build-bench] [intake|analysis|frame|render|decoder|drops...]
# libvips, ImageMagick and djpeg, references of the intake and render benchmarks, are installed
# here: only the benchmarks use them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test libvips-dev libvips-tools imagemagick libjpeg-turbo-progs

build=${1:-build-bench}
shift || true
scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=Release -DTESSELLA_BENCH_VIPS=ON
"$build/bench/tessella_bench" "$@"
