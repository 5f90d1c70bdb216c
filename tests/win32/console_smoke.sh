#!/usr/bin/env bash
# Runs the Windows program's command line under Wine and checks what it prints and its exit
# codes: the version and the help, a wrong option, an image that cannot be opened (nothing
# served, exit 1), the port list, and each option of the console as it is carried out or
# refused. Wine gets a scratch prefix.
#   console_smoke.sh SERVER_EXE
# Exit code 77 (skipped) when wine is missing.
set -uo pipefail
server_exe=$1

if ! command -v wine >/dev/null 2>&1; then
    echo "SKIPPED: wine is not installed; the console smoke test needs it"
    exit 77
fi
scratch=$(mktemp -d)
trap 'WINEPREFIX="$scratch/prefix" wineserver -k 2>/dev/null; rm -rf "$scratch"' EXIT
export WINEPREFIX="$scratch/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# One Wine server for every run below, instead of one started and stopped for each.
wineserver -p

failures=0
# check NAME EXPECTED_CODE PATTERN_IN_OUTPUT ARGS...
check() {
    local name=$1 expected=$2 pattern=$3
    shift 3
    local output code
    output=$(wine "$server_exe" "$@" 2>&1 </dev/null)
    code=$?
    if [ "$code" -ne "$expected" ]; then
        echo "FAILED $name: exit code $code, expected $expected; output:"
        echo "$output"
        failures=$((failures + 1))
    elif ! grep -qF -- "$pattern" <<<"$output"; then
        echo "FAILED $name: no \"$pattern\" in the output:"
        echo "$output"
        failures=$((failures + 1))
    else
        echo "ok $name"
    fi
}

check "version" 0 "corvid-server 1.5" --version
check "help" 0 "--headless" --help
# The help is Windows': its port names and stop keys and the page, no Linux names.
help=$(wine "$server_exe" --help 2>&1 </dev/null)
before=$failures
for text in "(COM3, COM12)" "until Ctrl+C, Ctrl+Break" "--state FILE" --control --images; do
    if ! grep -qF -- "$text" <<<"$help"; then
        echo "FAILED help: no \"$text\" in it"
        failures=$((failures + 1))
    fi
done
for text in ttyUSB /dev/ SIGINT pseudo-terminal dialout; do
    if grep -qF -- "$text" <<<"$help"; then
        echo "FAILED help: \"$text\" in it"
        failures=$((failures + 1))
    fi
done
[ "$failures" -eq "$before" ] && echo "ok help names Windows ports and stops, and its page"
# A line meant for the console: the window's error box is not shown for it.
check "wrong option" 2 'corvid-server: unknown option "--bogus"' --headless --port COM9 --bogus
check "missing image" 1 'Cannot open file "Z:\no\such\image.dsk"' \
    --headless --port COM9 --drive '0=Z:\no\such\image.dsk'
check "port list" 0 "" --list-ports

# The options against the Windows console, as the README's table has them: each is carried
# out (seen here by the run going on to the image or the port, which do not open: exit 1) or
# refused in one line with exit 2 before anything is served. Never taken and ignored. COM77
# is a port no prefix has.
image=$(mktemp -p "$scratch" image-XXXXXX.dsk)
head -c 337568 /dev/zero >"$image"
win_image="Z:${image//\//\\}"
check "--port and --baud" 1 'port "COM77"' --headless --port COM77 --baud 460800
check "--drive up to 15" 1 'Cannot open file "Z:\no\such\fifteen.dsk"' \
    --headless --port COM77 --drive '15=Z:\no\such\fifteen.dsk'
check "--protect of a drive with an image" 1 'port "COM77"' \
    --headless --port COM77 --drive "3=$win_image" --protect 3
check "--protect of an empty drive" 2 'corvid-server: --protect 3: drive 3 has no image' \
    --headless --port COM77 --protect 3
check "--scratch of an empty drive" 2 'corvid-server: --scratch 2: drive 2 has no image' \
    --headless --port COM77 --scratch 2
check "--sync, --low-latency and --trace" 1 'port "COM77"' \
    --headless --port COM77 --sync --low-latency --trace
check "--state FILE is read" 1 'cannot read "Z:' \
    --headless --port COM77 --state "Z:${scratch//\//\\}"
# The page itself is served in the safety table (control_page_safety_tests, under Wine); here a
# page that cannot start is one line and exit 1, with nothing served.
check "--control without its folder" 1 "corvid-server: control page: " \
    --headless --listen 127.0.0.1:47311 --control 127.0.0.1:47312 --images 'Z:\no\such'

[ "$failures" -eq 0 ]
