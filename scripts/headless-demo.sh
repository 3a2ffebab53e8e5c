#!/usr/bin/env bash
# Runs tessella on a private Xvfb, drops the sample picture onto its window with our
# own XDND client, saves a PNG of the window and ends the program with Escape.
# Usage: scripts/headless-demo.sh <build dir>
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "$1")
xdrive=$build/tests/xdrive
work=$(mktemp -d)
xvfb_pid=""
app_pid=""
cleanup() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 200); do
    [ -s "$work/display" ] && break
    sleep 0.05
done
[ -s "$work/display" ] || { echo "Xvfb did not start:" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$work/display")"

"$build/tessella.app/Contents/MacOS/tessella" &
app_pid=$!
window=$("$xdrive" find "$app_pid" 10000)
sleep 0.5
"$xdrive" drop "$window" "$PWD/data/sample.jpg"
sleep 0.5
"$xdrive" shot "$window" "$build/tessella-window.png"
echo "Saved the window after dropping data/sample.jpg: $build/tessella-window.png"
"$xdrive" key "$window" escape
wait "$app_pid"
app_pid=""
