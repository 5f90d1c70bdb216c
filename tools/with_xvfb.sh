#!/usr/bin/env bash
# Runs a command with DISPLAY set to a virtual X server of its own (Xvfb, on a free display
# number), and stops that server when the command ends; the command's exit code is this
# script's. Exit code 77 (skipped) when Xvfb is missing. The one way the tests, the benchmarks
# and the screenshot start an X server; the command finds CORVID_ON_XVFB=1 in its environment.
#   with_xvfb.sh [--screen WxHxDEPTH] COMMAND [ARGS...]      (screen: 1024x768x24)
set -uo pipefail
screen=1024x768x24
if [ "${1:-}" = "--screen" ]; then
    screen=$2
    shift 2
fi
if ! command -v Xvfb >/dev/null 2>&1; then
    echo "SKIPPED: Xvfb is not installed; a window needs an X server here"
    exit 77
fi
scratch=$(mktemp -d)
# Xvfb picks a free display number and writes it to the file.
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$scratch/display" 2>/dev/null &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null; rm -rf "$scratch"' EXIT
for _ in $(seq 100); do
    [ -s "$scratch/display" ] && break
    sleep 0.1
done
if [ ! -s "$scratch/display" ]; then
    echo "with_xvfb.sh: Xvfb did not start within 10 s" >&2
    exit 1
fi
DISPLAY=":$(cat "$scratch/display")" CORVID_ON_XVFB=1 "$@"
