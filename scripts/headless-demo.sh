#!/usr/bin/env bash
# Runs tessella on a private Xvfb, drops the sample picture onto its window with our
# own XDND client, saves a PNG of the window and ends the program with Escape.
# Usage: scripts/headless-demo.sh <build dir>
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "$1")
xdrive=$build/tests/xdrive
source scripts/private-xvfb.sh

"$build/tessella.app/Contents/MacOS/tessella" &
app_pid=$!
window=$("$xdrive" find "$app_pid" 10000)
sleep 0.5
"$xdrive" drop "$window" "$PWD/data/sample.jpg"
# The window takes the mosaic's size in the first frame after the drop.
for _ in $(seq 100); do
    [ "$("$xdrive" size "$window")" != "400x400" ] && break
    sleep 0.05
done
sleep 0.2
"$xdrive" shot "$window" "$build/tessella-window.png"
echo "Saved the window after dropping data/sample.jpg: $build/tessella-window.png"
"$xdrive" key "$window" escape
wait "$app_pid"
app_pid=""
