#!/usr/bin/env bash
# What the server costs at rest: CPU time and resident memory of the idle headless server and
# of the idle window (on a virtual X server, Xvfb), each with its port open on a pseudo-terminal
# and nothing arriving, over SECONDS (default 60). Prints a Markdown table.
# Usage: bench/idle_cost.sh [SECONDS]      (expects build/ built, as bench/run_all.sh does)
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/setup.sh
corvid_install_missing xvfb xauth >&2
seconds=${1:-60}
bin=build/bin

scratch=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT

# A pseudo-terminal for each program: the server side of an unpaced relay.
ptyFor() {
    "$bin/corvid-line-relay" --unpaced >"$scratch/relay-$1" &
    pids+=($!)
    for _ in $(seq 50); do
        grep -q '^server side: ' "$scratch/relay-$1" && break
        sleep 0.1
    done
    sed -n 's/^server side: //p' "$scratch/relay-$1"
}

# CPU nanoseconds and voluntary context switches over all threads of a process.
cpuNs() { cat /proc/"$1"/task/*/schedstat | awk '{s += $1} END {print s}'; }
wakeups() {
    cat /proc/"$1"/task/*/status | awk '/^voluntary_ctxt_switches/ {s += $2} END {print s}'
}
kb() { awk -v k="$2" '$1 == k":" {print $2}' /proc/"$1"/status; }

headImage="$scratch/idle.dsk"
head -c $((77 * 4384)) /dev/zero >"$headImage"
"$bin/corvid-server" --headless --port "$(ptyFor headless)" --drive "0=$headImage" \
    >"$scratch/headless.out" 2>&1 &
headless=$!
pids+=($headless)

Xvfb -displayfd 3 -screen 0 900x800x24 -nolisten tcp 3>"$scratch/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 50); do
    [ -s "$scratch/display" ] && break
    sleep 0.1
done
mkdir -p "$scratch/config/Tarnwell" && mkdir -m 700 "$scratch/runtime"
printf '[General]\nComName=%s\nBaudIndex=0\n' "$(ptyFor window)" \
    >"$scratch/config/Tarnwell/Corvid_Server.conf"
DISPLAY=":$(cat "$scratch/display")" XDG_RUNTIME_DIR="$scratch/runtime" \
    XDG_CONFIG_HOME="$scratch/config" QT_QPA_PLATFORM=xcb \
    "$bin/corvid-server" >"$scratch/window.out" 2>&1 &
window=$!
pids+=($window)

sleep 5 # past start-up and the quiet-line action
if grep -h "Cannot" "$scratch/headless.out" "$scratch/window.out" >&2; then
    echo "idle_cost.sh: a program could not open its port" >&2
    exit 1
fi
declare -A cpu0 wake0
for p in headless window; do
    pid=${!p}
    cpu0[$p]=$(cpuNs "$pid")
    wake0[$p]=$(wakeups "$pid")
done
sleep "$seconds"

echo "| program | CPU over ${seconds} s | CPU share | wake-ups a second | resident memory | peak resident |"
echo "| --- | --- | --- | --- | --- | --- |"
for p in headless window; do
    pid=${!p}
    cpu=$(($(cpuNs "$pid") - ${cpu0[$p]}))
    wake=$(($(wakeups "$pid") - ${wake0[$p]}))
    name=$([ "$p" = headless ] && echo "corvid-server --headless" || echo "the window (Xvfb)")
    awk -v n="$name" -v c="$cpu" -v s="$seconds" -v w="$wake" -v r="$(kb "$pid" VmRSS)" \
        -v h="$(kb "$pid" VmHWM)" 'BEGIN {
            printf "| %s | %.3f s | %.3f%% | %.0f | %.1f MiB | %.1f MiB |\n",
                n, c / 1e9, 100 * c / 1e9 / s, w / s, r / 1024, h / 1024 }'
done
