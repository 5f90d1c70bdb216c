#!/usr/bin/env bash
# Runs a command with DISPLAY set to a virtual X server of its own, for Windows programs run
# under Wine that make windows. Exit code 77 (skipped) when Xvfb is missing.
#   with_xvfb.sh COMMAND [ARGS...]
set -uo pipefail
if ! command -v Xvfb >/dev/null 2>&1; then
    echo "SKIPPED: Xvfb is not installed; windows under Wine need an X server"
    exit 77
fi
scratch=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$scratch/display" 2>/dev/null &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null; rm -rf "$scratch"' EXIT
for _ in $(seq 100); do
    [ -s "$scratch/display" ] && break
    sleep 0.1
done
DISPLAY=":$(cat "$scratch/display")" "$@"
