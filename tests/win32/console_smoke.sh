#!/usr/bin/env bash
# Runs the Windows program's command line under Wine and checks what it prints and its exit
# codes: the version, a wrong option, an image that cannot be opened (nothing served, exit 1),
# the port list, and the options this build refuses. Wine gets a scratch prefix.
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
check "wrong option" 2 'corvid-server: unknown option "--bogus"' --bogus
check "missing image" 1 'Cannot open file "Z:\no\such\image.dsk"' \
    --headless --port COM9 --drive '0=Z:\no\such\image.dsk'
check "port list" 0 "" --list-ports
# What this build cannot carry out is refused before anything is served, never ignored.
check "state file refused" 2 "corvid-server: --state: the Windows program keeps no state file yet" \
    --headless --port COM9 --state 'Z:\no\such\state.txt'
check "control page refused" 2 "corvid-server: --control: the Windows program has no control page yet" \
    --headless --port COM9 --control 8080 --images 'Z:\no\such'

[ "$failures" -eq 0 ]
