#!/usr/bin/env bash
# Fuzzes the path from a dropped file's bytes to block means with libFuzzer: builds
# the target with clang in its own folder, makes the seed corpus, runs for the given
# time, prints the speed and whatever was found. Fails when an input crashed, leaked,
# broke an invariant, or ran out of memory or time.
# Usage: scripts/fuzz.sh [seconds]   (default 60; build folder: $FUZZ_BUILD or build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${FUZZ_BUILD:-build-fuzz}

CXX=clang++ cmake -S . -B "$build" -DTESSELLA_FUZZ=ON -DTESSELLA_WERROR=ON >/dev/null
cmake --build "$build" -j 2 --target fuzz_drop make_seeds >/dev/null

"$build/tests/fuzz/make_seeds" "$build/fuzz-seeds"
corpus=$build/fuzz-corpus
findings=$build/fuzz-findings
rm -rf "$findings"
mkdir -p "$corpus" "$findings"
log=$build/fuzz.log
# The target writes each input to a file here.
TMPDIR=$(mktemp -d /dev/shm/tessella-fuzz.XXXXXX)
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT

export LSAN_OPTIONS="suppressions=$PWD/tests/fuzz/lsan.supp:print_suppressions=0"
# As outside the sanitizer, an allocation that cannot be had returns null (FreeImage
# then fails the load) instead of ending the run.
export ASAN_OPTIONS="allocator_may_return_null=1"
# CI fuzzes the same inputs in every run, so whether a change lands does not depend
# on the luck of the draw; by hand every run starts from a fresh seed.
seed_option=()
[ -n "${CI:-}" ] && seed_option=(-seed=1)
status=0
# One picture may claim 2^27 pixels; 4 GB holds it (floating point: 2 GB) and its copies.
"$build/tests/fuzz/fuzz_drop" "$corpus" "$build/fuzz-seeds" "${seed_option[@]}" \
    -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=4096 -malloc_limit_mb=4096 -timeout=30 \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$findings/" >"$log" 2>&1 || status=$?

grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" || true
echo "corpus: $(find "$corpus" -type f | wc -l) inputs; full log: $log"
if [ "$status" -ne 0 ]; then
    echo "fuzz_drop found a failing input (exit status $status):" >&2
    grep -E -A 40 '^==[0-9]+==|^SUMMARY|Test unit written' "$log" | head -n 80 >&2 || tail -n 40 "$log" >&2
    for input in "$findings"/*; do
        [ -f "$input" ] || continue
        echo "$input (base64):" >&2
        base64 -w 0 "$input" | head -c 4096 >&2
        echo >&2
    done
    exit 1
fi
