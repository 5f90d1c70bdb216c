#!/usr/bin/env bash
# Takes a picture of the program's window on a virtual X server, with settings kept in a
# scratch folder so the user's own are neither read nor written.
#   tools/screenshot.sh                         docs/window.png, the window as it opens
#   tools/screenshot.sh docs/demo.png --demo    the window serving the demo, a moment in
set -euo pipefail
out=${1:-docs/window.png}
shift || true
cd "$(dirname "$0")/.."
source tools/setup.sh
corvid_install_missing xvfb xauth x11-utils imagemagick
cmake --preset default >/dev/null
cmake --build --preset default -j "$(corvid_jobs)" >/dev/null

scratch=$(mktemp -d)
xvfb_pid=""
server_pid=""
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT

# Xvfb picks a free display number and writes it to the file.
Xvfb -displayfd 3 -screen 0 900x800x24 -nolisten tcp 3>"$scratch/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 50); do
    [ -s "$scratch/display" ] && break
    sleep 0.1
done
export DISPLAY=":$(cat "$scratch/display")"

mkdir -m 700 "$scratch/runtime"
XDG_RUNTIME_DIR="$scratch/runtime" XDG_CONFIG_HOME="$scratch/config" QT_QPA_PLATFORM=xcb \
    build/bin/corvid-server "$@" 2>/dev/null &
server_pid=$!
title="Corvid Serial Drive Server"
for _ in $(seq 100); do
    xwininfo -name "$title" >/dev/null 2>&1 && break
    sleep 0.1
done
# Let the first paint finish; with arguments (the demo) let the controller get going too.
if [ $# -gt 0 ]; then sleep 2.5; else sleep 1; fi
window=$(xwininfo -name "$title" | awk '/Window id:/ {print $4}')
import -window "$window" "$out"
echo "$out: $(identify -format '%w x %h' "$out")"
