#!/usr/bin/env bash
# What the server costs at rest: CPU time, wake-ups and resident memory of the idle headless
# server and of the idle window (on a virtual X server, Xvfb, its port list clicked into), each
# with its port open on a pseudo-terminal and nothing arriving, over SECONDS (default 60); then
# the same for both with a controller sending "STAT" every 100 ms, with how many were answered
# and the reply latency.
# Prints a Markdown table.
# Usage: bench/idle_cost.sh [SECONDS]      (expects build/ built, as bench/run_all.sh does;
#        CORVID_BIN=DIR measures the programs in DIR instead)
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/setup.sh
if [ -z "${CORVID_ON_XVFB:-}" ]; then
    corvid_install_missing xvfb xauth xdotool >&2
    exec bash tools/with_xvfb.sh --screen 900x800x24 bash bench/idle_cost.sh "$@"
fi
seconds=${1:-60}
bin=${CORVID_BIN:-build/bin}

scratch=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT

# A pseudo-terminal for each program: the server side of an unpaced relay, whose two sides are
# written to relay-NAME. Started in this shell, never in a command substitution, so that its
# pid reaches the cleanup.
startRelay() {
    "$bin/corvid-line-relay" --unpaced >"$scratch/relay-$1" &
    pids+=($!)
    for _ in $(seq 50); do
        grep -q '^controller side: ' "$scratch/relay-$1" && break
        sleep 0.1
    done
}
serverSide() { sed -n 's/^server side: //p' "$scratch/relay-$1"; }
controllerSide() { sed -n 's/^controller side: //p' "$scratch/relay-$1"; }

# CPU nanoseconds and voluntary context switches over all threads of a process.
cpuNs() { cat /proc/"$1"/task/*/schedstat | awk '{s += $1} END {print s}'; }
wakeups() {
    cat /proc/"$1"/task/*/status | awk '/^voluntary_ctxt_switches/ {s += $2} END {print s}'
}
kb() { awk -v k="$2" '$1 == k":" {print $2}' /proc/"$1"/status; }

headImage="$scratch/idle.dsk"
head -c $((77 * 4384)) /dev/zero >"$headImage"
startRelay headless
"$bin/corvid-server" --headless --port "$(serverSide headless)" --drive "0=$headImage" \
    >"$scratch/headless.out" 2>&1 &
headless=$!
pids+=($headless)

mkdir -p "$scratch/config/Tarnwell" && mkdir -m 700 "$scratch/runtime"
startRelay window
printf '[General]\nComName=%s\nBaudIndex=0\n' "$(serverSide window)" \
    >"$scratch/config/Tarnwell/Corvid_Server.conf"
XDG_RUNTIME_DIR="$scratch/runtime" XDG_CONFIG_HOME="$scratch/config" QT_QPA_PLATFORM=xcb \
    "$bin/corvid-server" >"$scratch/window.out" 2>&1 &
window=$!
pids+=($window)

sleep 5 # past start-up and the quiet-line action
# An operator clicked into the port list: its text cursor must not keep the window awake.
wid=$(xdotool search --onlyvisible --pid "$window" \
    --name "Corvid" | head -1)
xdotool windowfocus "$wid" mousemove --window "$wid" 120 40 \
    click 1 2>/dev/null || true
sleep 12 # past the cursor's blinking
if grep -h "Cannot" "$scratch/headless.out" "$scratch/window.out" >&2; then
    echo "idle_cost.sh: a program could not open its port" >&2
    exit 1
fi
declare -A cpu0 wake0 cpu1 wake1 stats
snapshot() {
    for p in headless window; do
        pid=${!p}
        cpu0[$p]=$(cpuNs "$pid")
        wake0[$p]=$(wakeups "$pid")
    done
}
measure() {
    for p in headless window; do
        pid=${!p}
        cpu1[$p]=$(($(cpuNs "$pid") - ${cpu0[$p]}))
        wake1[$p]=$(($(wakeups "$pid") - ${wake0[$p]}))
    done
}
row() { # program-key scenario answered-column latency-column
    local p=$1 pid=${!1}
    local name
    name=$([ "$p" = headless ] && echo "corvid-server --headless" || echo "the window (Xvfb)")
    awk -v n="$name" -v sc="$2" -v c="${cpu1[$p]}" -v s="$seconds" -v w="${wake1[$p]}" \
        -v a="$3" -v l="$4" -v r="$(kb "$pid" VmRSS)" -v h="$(kb "$pid" VmHWM)" 'BEGIN {
            printf "| %s | %s | %.3f s | %.3f%% | %.1f | %s | %s | %.1f MiB | %.1f MiB |\n",
                n, sc, c / 1e9, 100 * c / 1e9 / s, w / s, a, l, r / 1024, h / 1024 }'
}

echo "| program | line | CPU over ${seconds} s | CPU share | wake-ups a second | STAT answered | reply latency mean / p99 / max | resident memory | peak resident |"
echo "| --- | --- | --- | --- | --- | --- | --- | --- | --- |"
snapshot
sleep "$seconds"
measure
for p in headless window; do row "$p" "at rest" "-" "-"; done

# A controller asking for the status every 100 ms, at both programs at once.
snapshot
for p in headless window; do
    python3 bench/stat_every.py "$(controllerSide "$p")" "$seconds" 100 >"$scratch/stat-$p" &
    stats[$p]=$!
done
for p in headless window; do wait "${stats[$p]}"; done
measure
for p in headless window; do
    read -r sent answered mean p50 p99 worst <"$scratch/stat-$p"
    row "$p" "STAT every 100 ms" "$answered of $sent" "$mean / $p99 / $worst ms"
done
