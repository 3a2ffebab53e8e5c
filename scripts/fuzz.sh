#!/usr/bin/env bash
# Fuzzes both sides of the decoder helper with libFuzzer, built with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer in a folder of its own:
#   fuzz_decode  the decoding code in this process (header claims, mends, FreeImage,
#                the 8-bit conversion, the rescale), as the helper runs it, unconfined;
#   fuzz_client  the kit's side of the helper against a fake helper that answers
#                with fuzzed reply bytes, pixel bytes and endings.
# First the inputs known to crash FreeImage are run again, then each target fuzzes
# for its share of the time. Fails when an input crashed, leaked, broke an invariant,
# or ran out of memory or time in our code.
#
# FreeImage's own faults: in the program the confined helper takes them (the parent
# reports "the decoder crashed"); in-process they end the fuzzer. So fuzz_decode runs
# in fork mode, which goes on after a crash, a timeout or running out of memory, and
# each input that ended a run is run again alone: when the first frame of the
# report's stack outside the sanitizer, the fuzzer and the C and C++ runtimes (and,
# for a timeout, outside the callbacks FreeImage reads through) is in libfreeimage.so,
# it is FreeImage's fault, kept in the findings folder and reported, not failed. The
# same holds for a leak whose allocation is FreeImage's: the helper lives for one
# request, and our own bitmaps are owned by decoder::Bitmap. The known ones (in
# tests/fuzz/freeimage-crashes, and those make_seeds writes from the tests' fixtures)
# are run alone first and must do the same: crash inside FreeImage, or no longer
# crash at all.
# Usage: scripts/fuzz.sh [seconds]   (default 60, shared by the two targets;
#                                     build folder: $FUZZ_BUILD or build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${FUZZ_BUILD:-build-fuzz}
# The decoding code has the most to explore.
decode_seconds=$((seconds * 2 / 3))
client_seconds=$((seconds - decode_seconds))

CXX=clang++ cmake -S . -B "$build" -DTESSELLA_FUZZ=ON -DTESSELLA_WERROR=ON >/dev/null
cmake --build "$build" -j 2 --target fuzz_decode fuzz_client make_seeds >/dev/null

seeds=$build/fuzz-seeds
known_crashes=$build/fuzz-freeimage-crashes
rm -rf "$seeds" "$known_crashes"
"$build/tests/fuzz/make_seeds" "$seeds/decode" "$seeds/client" "$known_crashes"
corpus=$build/fuzz-corpus
findings=$build/fuzz-findings
rm -rf "$findings"
mkdir -p "$corpus/decode" "$corpus/client" "$findings"
# Fork mode's jobs keep their files here.
TMPDIR=$(mktemp -d /dev/shm/tessella-fuzz.XXXXXX)
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT

export LSAN_OPTIONS="suppressions=$PWD/tests/fuzz/lsan.supp:print_suppressions=0"
# As outside the sanitizer, an allocation that cannot be had returns null (FreeImage
# then fails the load) instead of ending the run.
export ASAN_OPTIONS="allocator_may_return_null=1"
# Frames named, so that the runtime's own can be told from ours.
ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
export ASAN_SYMBOLIZER_PATH
# CI fuzzes the same inputs in every run, so whether a change lands does not depend
# on the luck of the draw; by hand every run starts from a fresh seed.
seed_option=()
[ -n "${CI:-}" ] && seed_option=(-seed=1)
# One picture may claim 2^27 pixels; 4 GB holds it (floating point: 2 GB) and its
# copies. The helper's processor limit is 10 s.
decode_options=(-max_len=65536 -rss_limit_mb=4096 -malloc_limit_mb=4096 -timeout=10)

# The first frame of a report's first stack that is not the runtime's: the sanitizers
# and libFuzzer are linked into the target without line information, so their frames
# are those in the target's own file with no source line (ours have one); the C and
# C++ runtimes' frames are skipped too, and so are the C++ library's templates inlined
# from its headers. In a timeout, so are the callbacks FreeImage
# reads our bytes through (decoder/pictureBytes.cpp): each returns at once, the loop
# is their caller's.
faulting_frame() {
    awk -v target="($(realpath "$build/tests/fuzz/fuzz_decode")+0x" '
        /ERROR: libFuzzer: timeout/ { timeout = 1 }
        /^ *#[0-9]+ 0x/ {
            if (index($0, target)) next
            if ($0 ~ /\/(libc|libm|libstdc\+\+|libgcc_s)\.so[^ ]*\+0x/) next
            if ($0 ~ /\/include\/c\+\+\//) next
            if (timeout && $0 ~ / in \(anonymous namespace\)::(readItems|readerOf|seek|tell)\(/) next
            print; exit
        }' "$1"
}

inside_freeimage() { faulting_frame "$1" | grep -q '/libfreeimage\.so[^ ]*+0x'; }

report_of() { grep -E -A 40 '^==[0-9]+== ?ERROR|^SUMMARY' "$1" || tail -n 40 "$1"; }

failed=0
fail() {
    echo "$1" >&2
    report_of "$2" | head -n 60 >&2 || true
    if [ -n "${3:-}" ]; then
        echo "$3 (base64):" >&2
        base64 -w 0 "$3" | head -c 4096 >&2 || true
        echo >&2
    fi
    failed=1
}

# Runs one input of fuzz_decode alone and says how it ended; a fault outside FreeImage
# fails the run.
run_alone() {
    local input=$1 log=$findings/$(basename "$1").log
    if "$build/tests/fuzz/fuzz_decode" "${decode_options[@]}" "$input" >"$log" 2>&1; then
        echo "  $(basename "$input"): no crash"
    elif inside_freeimage "$log"; then
        echo "  $(basename "$input"): FreeImage's fault, kept: $(faulting_frame "$log" | sed 's/^ *//')"
    else
        fail "fuzz_decode: $(basename "$input") fails outside FreeImage:" "$log" "$input"
    fi
}

echo "inputs known to crash FreeImage:"
for input in "$known_crashes"/* tests/fuzz/freeimage-crashes/*; do
    run_alone "$input"
done

decode_log=$build/fuzz-decode.log
"$build/tests/fuzz/fuzz_decode" "$corpus/decode" "$seeds/decode" "${seed_option[@]}" "${decode_options[@]}" \
    -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 -max_total_time="$decode_seconds" \
    -close_fd_mask=3 -artifact_prefix="$findings/decode-" >"$decode_log" 2>&1 || {
    # In fork mode the exit status is that of the last job that found something; each
    # finding is judged below, alone. Without a finding, the fuzzer itself failed.
    status=$?
    compgen -G "$findings/decode-*" >/dev/null || fail "fuzz_decode stopped (exit status $status)" "$decode_log"
}
echo "fuzz_decode: $(grep -E '^#[0-9]+: cov' "$decode_log" | tail -n 1); log: $decode_log"
for input in "$findings"/decode-*; do
    [ -f "$input" ] && [ "${input%.log}" = "$input" ] && run_alone "$input"
done

client_log=$build/fuzz-client.log
if ! "$build/tests/fuzz/fuzz_client" "$corpus/client" "$seeds/client" "${seed_option[@]}" \
    -max_total_time="$client_seconds" -max_len=4096 -timeout=30 -close_fd_mask=3 -print_final_stats=1 \
    -artifact_prefix="$findings/client-" >"$client_log" 2>&1; then
    # Judged by running the input again alone: one that fails only after others ran in
    # the same process is kept and named, for a look by hand.
    input=$(ls "$findings"/client-* 2>/dev/null | head -n 1)
    if [ -z "$input" ] || ! "$build/tests/fuzz/fuzz_client" "$input" >"$client_log.alone" 2>&1; then
        fail "fuzz_client found a failing input:" "$client_log" "$input"
    else
        echo "fuzz_client: $input failed only after other inputs, not alone; kept for a look by hand" >&2
    fi
fi
echo "fuzz_client: $(grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$client_log" | tr '\n' ' ')"
echo "corpus: $(find "$corpus/decode" -type f | wc -l) decoding and $(find "$corpus/client" -type f | wc -l) client inputs"
exit "$failed"
