#!/usr/bin/env bash
# Throughput through a network serial bridge: the paced relay at a real line's speed, the
# server on one side either straight on the pseudo-terminal or through ser2net (raw, over TCP
# on loopback), the controller reading 256-byte blocks and 4384-byte tracks on the other.
# Usage: bench/network_bridge.sh BUILD_BIN_DIR [BAUD] [REPEATS]    (defaults 403200 and 3)
set -euo pipefail
bin=${1:?the folder of corvid-server, corvid-controller and corvid-line-relay}
baud=${2:-403200}
repeats=${3:-3}
command -v ser2net >/dev/null || PATH=$PATH:/usr/sbin
command -v ser2net >/dev/null || { echo "ser2net is not installed" >&2; exit 1; }
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

"$bin/corvid-server" --new-image "$work/d.dsk" --geometry 8in >/dev/null
"$bin/corvid-line-relay" --baud "$baud" >"$work/relay.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q "server side" "$work/relay.out" 2>/dev/null && break; sleep 0.1; done
controller_side=$(awk '/controller side/ {print $NF}' "$work/relay.out")
server_side=$(awk '/server side/ {print $NF}' "$work/relay.out")
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

# One run: the server on LINE (with OPTIONS), the controller's bench of COUNT reads of LENGTH.
measure() {
    local line=$1 length=$2 count=$3 options=$4
    # shellcheck disable=SC2086
    "$bin/corvid-server" --headless --port "$line" --baud "$baud" --drive 0="$work/d.dsk" \
        $options >"$work/server.out" 2>&1 &
    local server=$!
    for _ in $(seq 50); do grep -q "serving" "$work/server.out" 2>/dev/null && break; sleep 0.1; done
    "$bin/corvid-controller" --port "$controller_side" --baud "$baud" bench 0 \
        --track-len "$length" --tracks "$count" | awk '/bytes\/s/ {print $(NF-1)}'
    kill "$server"
    wait "$server" 2>/dev/null || true
}

best_of() {
    local best=0 value
    for _ in $(seq "$repeats"); do
        value=$(measure "$@")
        best=$(python3 -c "print(max($best, $value))")
    done
    echo "$best"
}

cat >"$work/ser2net.yaml" <<YAML
%YAML 1.1
---
connection: &bench
    accepter: tcp,127.0.0.1,$port
    enable: on
    connector: serialdev,$server_side,460800n81,local
YAML

echo "| workload, $baud baud | receive | straight on the line | through ser2net (tcp:) |"
echo "| --- | --- | --- | --- |"
for receive in "10 ms poller:" "--low-latency:--low-latency"; do
    name=${receive%%:*}
    options=${receive#*:}
    for load in "256:400" "4384:77"; do
        length=${load%%:*}
        count=${load#*:}
        direct=$(best_of "$server_side" "$length" "$count" "$options")
        ser2net -n -c "$work/ser2net.yaml" -P "$work/ser2net.pid" >/dev/null 2>&1 &
        bridge=$!
        sleep 0.5
        bridged=$(best_of "tcp:127.0.0.1:$port" "$length" "$count" "$options")
        kill "$bridge"
        wait "$bridge" 2>/dev/null || true
        python3 - "$baud" "$length" "$name" "$direct" "$bridged" <<'PY'
import sys
baud, length, name, direct, bridged = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4]), float(sys.argv[5])
line = int(baud) / 10
what = f"{length}-byte {'blocks' if length < 1000 else 'tracks'} read"
print(f"| {what} | {name} | {direct/1000:.1f} kB/s ({direct/line:.0%}) | "
      f"{bridged/1000:.1f} kB/s ({bridged/line:.0%}) |")
PY
    done
done
