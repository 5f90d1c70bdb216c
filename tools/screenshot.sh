#!/usr/bin/env bash
# Takes a picture of the program's window on a virtual X server, with settings kept in a
# scratch folder so the user's own are neither read nor written.
#   tools/screenshot.sh                         docs/window.png, the window as it opens
#   tools/screenshot.sh docs/demo.png --demo    the window serving the demo, a moment in
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/setup.sh
if [ -z "${CORVID_ON_XVFB:-}" ]; then
    corvid_install_missing xvfb xauth x11-utils imagemagick
    exec bash tools/with_xvfb.sh --screen 900x800x24 bash tools/screenshot.sh "$@"
fi
out=${1:-docs/window.png}
shift || true
cmake --preset default >/dev/null
cmake --build --preset default -j "$(corvid_jobs)" >/dev/null

scratch=$(mktemp -d)
server_pid=""
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT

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
