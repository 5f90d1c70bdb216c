#!/usr/bin/env bash
# Starts the Windows program's window under Wine on a virtual X server, checks that the main
# window appears with its caption, asks it to close as its close box does, and checks that
# the program then ends with exit code 0 and has written its settings to the registry. Then
# stores one setting as a number and checks the error box and where the window stands, and
# checks that options the window cannot take are refused in an error box, and that the window
# serves the control page (or says in a box why it cannot). Wine gets a scratch
# prefix, so no settings of the user's are read or written.
#   window_smoke.sh SERVER_EXE CLOSE_WINDOW_EXE
# Exit code 77 (skipped) when wine or Xvfb is missing.
set -uo pipefail
[ -n "${CORVID_ON_XVFB:-}" ] ||
    exec bash "$(dirname "$0")/../../tools/with_xvfb.sh" bash "$0" "$@"
server_exe=$1
close_exe=$2
title="Corvid Serial Drive Server"

for tool in wine xdotool; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIPPED: $tool is not installed; the window smoke test needs wine, Xvfb and xdotool"
        exit 77
    fi
done

scratch=$(mktemp -d)
server_pid=""
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
    WINEPREFIX="$scratch/prefix" wineserver -k 2>/dev/null
    rm -rf "$scratch"
}
trap cleanup EXIT

export WINEPREFIX="$scratch/prefix" WINEDEBUG=-all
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

# Waits up to 30 seconds for the program to end; sets exit_status to its exit code, or to
# nothing while it still runs. Not in a command substitution: only this shell can wait for it.
await_exit() {
    exit_status=""
    for _ in $(seq 60); do
        if ! kill -0 "$server_pid" 2>/dev/null; then
            wait "$server_pid"
            exit_status=$?
            return
        fi
        sleep 0.5
    done
}

# Waits up to 30 seconds for the program to end; fails unless it ends with exit code 0.
expect_clean_exit() {
    local status left=$server_pid
    await_exit
    status=$exit_status
    server_pid=""
    if [ -z "$status" ]; then
        kill "$left" 2>/dev/null
        echo "FAILED: the program did not end within 30 seconds of WM_CLOSE"
        exit 1
    fi
    if [ "$status" -ne 0 ]; then
        echo "FAILED: the program ended with exit code $status"
        cat "$scratch/server.log"
        exit 1
    fi
}

if ! wine "$close_exe" 30 >/dev/null 2>&1; then
    echo "FAILED: could not post WM_CLOSE to the main window"
    exit 1
fi
expect_clean_exit
echo "closed cleanly, exit code 0"

# Closing wrote the four settings and the remembered drives to the registry, as text.
reg_key='HKCU\Software\Tarnwell\Corvid_Server'
values=$(wine reg query "$reg_key" 2>/dev/null | tr -d '\r')
for name in ComName BaudIndex FormTop FormLeft Drive0 Drive0Protected Drive3 Drive3Protected; do
    if ! grep -Eq "^ +$name +REG_SZ" <<<"$values"; then
        echo "FAILED: no text value $name under $reg_key after closing"
        echo "$values"
        exit 1
    fi
done
echo "the settings are in the registry"

# A value of another type: the error box names it, the rest of start-up is skipped, and the
# window stays where it was laid out.
wine reg add "$reg_key" /v BaudIndex /t REG_DWORD /d 1 /f >/dev/null 2>&1
wine "$server_exe" >"$scratch/server.log" 2>&1 &
server_pid=$!
box_text=$(wine "$close_exe" --error-box 120 2>/dev/null | tr -d '\r')
if [ "$box_text" != "Invalid data type for 'BaudIndex'" ]; then
    echo "FAILED: the error box said \"$box_text\""
    exit 1
fi
place=$(wine "$close_exe" --where 60 2>/dev/null | tr -d '\r')
if [ "$place" != "490 186" ]; then
    echo "FAILED: after the refused setting the window stands at \"$place\", not 490 186"
    exit 1
fi
if ! wine "$close_exe" 30 >/dev/null 2>&1; then
    echo "FAILED: could not post WM_CLOSE to the main window"
    exit 1
fi
expect_clean_exit
echo "a wrong-typed setting is reported and the window stays where it was laid out"

# Options the window cannot take: one line and exit code 2, and the line in an error box too,
# since a window started from a shortcut has no console. Nothing is served.
refused_in_box() {
    local says=$1
    shift
    wine "$server_exe" "$@" >"$scratch/server.log" 2>&1 &
    server_pid=$!
    box_text=$(wine "$close_exe" --error-box 120 2>/dev/null | tr -d '\r')
    if [ "$box_text" != "$says" ]; then
        echo "FAILED: for $*, the error box said \"$box_text\", not \"$says\""
        exit 1
    fi
    await_exit
    local status=$exit_status
    server_pid=""
    if [ "$status" != 2 ]; then
        echo "FAILED: for $*, exit code \"$status\", not 2"
        cat "$scratch/server.log"
        exit 1
    fi
    echo "refused in an error box, exit code 2: $*"
}
refused_in_box "--trace and --state go with --headless" --trace
refused_in_box "drive number \"5\" is outside 0 to 3 (drives 4 to 15 are served with --headless)" \
    --drive '5=Z:\no\such.dsk'

# A page that cannot start is said in an error box, and the window serves on without it.
wine reg delete "$reg_key" /v BaudIndex /f >/dev/null 2>&1
wine "$server_exe" --control 127.0.0.1:47313 --images 'Z:\no\such' >"$scratch/server.log" 2>&1 &
server_pid=$!
box_text=$(wine "$close_exe" --error-box 120 2>/dev/null | tr -d '\r')
if [[ "$box_text" != "control page: "* ]]; then
    echo "FAILED: for a page that cannot start, the error box said \"$box_text\""
    exit 1
fi
if ! wine "$close_exe" 60 >/dev/null 2>&1; then
    echo "FAILED: the window did not serve on after the page's error box"
    exit 1
fi
expect_clean_exit
echo "a page that cannot start is said in an error box, and the window serves on"

# The window's page serves its four drives.
mkdir -p "$scratch/images"
wine "$server_exe" --control 127.0.0.1:47314 --images "Z:${scratch//\//\\}\\images" \
    >"$scratch/server.log" 2>&1 &
server_pid=$!
drives=""
for _ in $(seq 120); do
    if exec 5<>/dev/tcp/127.0.0.1/47314 2>/dev/null; then
        printf 'GET /api/drives HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&5
        drives=$(cat <&5)
        exec 5<&-
        break
    fi
    sleep 0.5
done
count=$(grep -o '"drive":[0-9]*' <<<"$drives" | tr '\n' ' ')
if [ "$count" != '"drive":0 "drive":1 "drive":2 "drive":3 ' ]; then
    echo "FAILED: the window's page listed \"$count\"; answer:"
    echo "$drives"
    exit 1
fi
if ! wine "$close_exe" 60 >/dev/null 2>&1; then
    echo "FAILED: could not post WM_CLOSE to the main window serving the page"
    exit 1
fi
expect_clean_exit
echo "the window's page serves drives 0 to 3"
