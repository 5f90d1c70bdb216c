#!/usr/bin/env bash
# Starts the Windows program's window under Wine on a virtual X server, checks that the main
# window appears with its caption, asks it to close as its close box does, and checks that
# the program then ends with exit code 0. Wine gets a scratch prefix, so no settings of the
# user's are read or written.
#   window_smoke.sh SERVER_EXE CLOSE_WINDOW_EXE
# Exit code 77 (skipped) when wine or Xvfb is missing.
set -uo pipefail
server_exe=$1
close_exe=$2
title="Corvid Serial Drive Server"

for tool in wine Xvfb xdotool; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIPPED: $tool is not installed; the window smoke test needs wine, Xvfb and xdotool"
        exit 77
    fi
done

scratch=$(mktemp -d)
xvfb_pid=""
server_pid=""
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
    WINEPREFIX="$scratch/prefix" wineserver -k 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    rm -rf "$scratch"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$scratch/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do
    [ -s "$scratch/display" ] && break
    sleep 0.1
done
export DISPLAY=":$(cat "$scratch/display")" WINEPREFIX="$scratch/prefix" WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no offer to install Mono or Gecko

wine "$server_exe" >"$scratch/server.log" 2>&1 &
server_pid=$!

# A fresh prefix takes a while to make; be generous.
found=""
for _ in $(seq 240); do
    found=$(xdotool search --name "^${title}\$" 2>/dev/null | head -n 1)
    [ -n "$found" ] && break
    if ! kill -0 "$server_pid" 2>/dev/null; then
        echo "FAILED: the program ended before its window appeared"
        cat "$scratch/server.log"
        exit 1
    fi
    sleep 0.5
done
if [ -z "$found" ]; then
    echo "FAILED: no window titled \"$title\" within two minutes"
    exit 1
fi
echo "window \"$title\" is up"

if ! wine "$close_exe" 30 >/dev/null 2>&1; then
    echo "FAILED: could not post WM_CLOSE to the main window"
    exit 1
fi

status=""
for _ in $(seq 60); do
    if ! kill -0 "$server_pid" 2>/dev/null; then
        wait "$server_pid"
        status=$?
        break
    fi
    sleep 0.5
done
server_pid_left=$server_pid
server_pid=""
if [ -z "$status" ]; then
    kill "$server_pid_left" 2>/dev/null
    echo "FAILED: the program did not end within 30 seconds of WM_CLOSE"
    exit 1
fi
if [ "$status" -ne 0 ]; then
    echo "FAILED: the program ended with exit code $status"
    cat "$scratch/server.log"
    exit 1
fi
echo "closed cleanly, exit code 0"
