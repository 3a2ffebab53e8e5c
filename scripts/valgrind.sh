#!/usr/bin/env bash
# Runs the real program under valgrind's memcheck on a private Xvfb: drops a few
# pictures on its window with our own XDND client (a large JPEG, several files at
# once with an unreadable one among them, a tiny PNG), ends it with Escape, and
# fails on any invalid read or write, use of uninitialised memory, or definite leak
# outside the third-party libraries named in tests/valgrind.supp.
# Usage: scripts/valgrind.sh [build dir]   (default: build; built here if needed)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
scripts/build.sh "$build" >/dev/null
build=$(realpath "$build")
xdrive=$build/tests/xdrive
source scripts/private-xvfb.sh

# Waits (generously: everything runs tens of times slower under memcheck) until
# the window has the given size, which shows the frame after a drop has run.
wait_for_size() {
    for _ in $(seq 600); do
        [ "$("$xdrive" size "$window")" = "$1" ] && return 0
        sleep 0.2
    done
    echo "the window never became $1 (it is $("$xdrive" size "$window"))" >&2
    return 1
}

# The first drop may come before the program polls its events: xdrive then gets no
# answer within its 10 s and the drop is tried again. A drop answered late is
# taken twice, which changes nothing.
drop() {
    for _ in $(seq 12); do
        "$xdrive" drop "$window" "$@" 2>/dev/null && return 0
    done
    echo "the window never accepted a drop of $*" >&2
    return 1
}

# Escape ends the program; memcheck's leak check comes after that.
wait_for_exit() {
    for _ in $(seq 600); do
        kill -0 "$app_pid" 2>/dev/null || return 0
        sleep 0.2
    done
    echo "tessella did not end within 2 minutes of Escape" >&2
    return 1
}

echo "not a picture" >"$work/notes.txt"
start=$SECONDS
LIBGL_ALWAYS_SOFTWARE=1 \
    valgrind --tool=memcheck --error-exitcode=99 --log-file="$work/memcheck.log" \
    --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite \
    --suppressions=tests/valgrind.supp --gen-suppressions=all --keep-debuginfo=yes --num-callers=40 \
    "$build/tessella.app/Contents/MacOS/tessella" >"$work/out.log" 2>&1 &
app_pid=$!
window=$("$xdrive" find "$app_pid" 120000)

drop "$PWD/data/sample.jpg"
wait_for_size 1024x768
# The backdrop, 320x300, keeps its whole blocks: 10 x 9.
drop "$work/notes.txt" "$PWD/data/norbWhite_4.png" "$PWD/data/norbPlatte.jpg"
wait_for_size 320x288
drop "$PWD/data/norbWhite_4.png"
wait_for_size 32x32
"$xdrive" key "$window" escape
wait_for_exit

status=0
wait "$app_pid" || status=$?
app_pid=""
echo "memcheck ran for $((SECONDS - start)) s"
if [ "$status" -ne 0 ]; then
    echo "tessella under memcheck exited with status $status:" >&2
    cat "$work/out.log" "$work/memcheck.log" >&2
    exit 1
fi
grep -E 'ERROR SUMMARY|definitely lost' "$work/memcheck.log"
