#!/usr/bin/env bash
# Sets up, builds and runs every test: a plain build (with a short run of the real
# program under valgrind, a minute of fuzzing the decoding code and the kit's side
# of the decoder helper, and the checks of the desktop entry, the metainfo and the Debian package),
# then every test again under AddressSanitizer and UndefinedBehaviorSanitizer.
# Windowed tests start their own Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test

scripts/build.sh build -DBUILD_TESTING=ON -DTESSELLA_BENCH=ON
ctest --test-dir build --output-on-failure
scripts/valgrind.sh build
scripts/fuzz.sh 60
scripts/package-check.sh build

scripts/build.sh build-asan -DTESSELLA_SANITIZE=ON
# Fontconfig keeps the patterns Pango matched the failure text's font with until exit.
LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0" ctest --test-dir build-asan --output-on-failure
