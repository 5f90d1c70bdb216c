#!/usr/bin/env bash
# Throughput through a network serial bridge: the paced relay at a real line's speed, the
# server on one side either straight on the pseudo-terminal or through ser2net (raw, over TCP
# on loopback; as Debian's sample sets it up, and with tcp(nodelay)), the controller reading
# and writing 256-byte blocks and 4384-byte tracks on the other. Writes are timed around the
# controller's copy-in (its start is a few milliseconds of runs that take seconds).
# Usage: [DIRECTIONS="read write"] bench/network_bridge.sh BUILD_BIN_DIR [BAUD] [REPEATS]
#        (defaults: both directions, 403200 baud, best of 3)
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

# What the writes send: COUNT tracks of LENGTH bytes, one file per length.
head -c $((400 * 256)) /dev/urandom >"$work/blocks-256.img"
head -c $((77 * 4384)) /dev/urandom >"$work/blocks-4384.img"

# One run: the server on LINE (with OPTIONS); the controller's bench of COUNT reads of LENGTH,
# or COUNT writes of LENGTH; prints bytes a second.
measure() {
    local direction=$1 line=$2 length=$3 count=$4 options=$5
    # shellcheck disable=SC2086
    "$bin/corvid-server" --headless --port "$line" --baud "$baud" --drive 0="$work/d.dsk" \
        $options >"$work/server.out" 2>&1 &
    local server=$!
    for _ in $(seq 50); do grep -q "serving" "$work/server.out" 2>/dev/null && break; sleep 0.1; done
    if [ "$direction" = read ]; then
        "$bin/corvid-controller" --port "$controller_side" --baud "$baud" bench 0 \
            --track-len "$length" --tracks "$count" | awk '/bytes\/s/ {print $(NF-1)}'
    else
        local began ended
        began=$(date +%s.%N)
        "$bin/corvid-controller" --port "$controller_side" --baud "$baud" copy-in 0 \
            --track-len "$length" "$work/blocks-$length.img" >/dev/null
        ended=$(date +%s.%N)
        python3 -c "print($count * $length / ($ended - $began))"
    fi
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

# The bridge as Debian's sample sets it up, then with TCP_NODELAY on its side of the connection.
write_config() {
    cat >"$work/ser2net.yaml" <<YAML
%YAML 1.1
---
connection: &bench
    accepter: $1,127.0.0.1,$port
    enable: on
    connector: serialdev,$server_side,460800n81,local
YAML
}

# Best of the runs through ser2net with ACCEPTER.
bridged() {
    local accepter=$1
    shift
    write_config "$accepter"
    ser2net -n -c "$work/ser2net.yaml" -P "$work/ser2net.pid" >/dev/null 2>&1 &
    local bridge=$!
    sleep 0.5
    best_of "$1" "tcp:127.0.0.1:$port" "$2" "$3" "$4"
    kill "$bridge"
    wait "$bridge" 2>/dev/null || true
}

echo "| workload, $baud baud | receive | straight on the line | through ser2net (tcp:) | ser2net, tcp(nodelay) |"
echo "| --- | --- | --- | --- | --- |"
for direction in ${DIRECTIONS:-read write}; do
for receive in "10 ms poller:" "--low-latency:--low-latency"; do
    name=${receive%%:*}
    options=${receive#*:}
    for load in "256:400" "4384:77"; do
        length=${load%%:*}
        count=${load#*:}
        direct=$(best_of "$direction" "$server_side" "$length" "$count" "$options")
        plain=$(bridged tcp "$direction" "$length" "$count" "$options")
        nodelay=$(bridged "tcp(nodelay)" "$direction" "$length" "$count" "$options")
        python3 - "$baud" "$length" "$name" "$direction" "$direct" "$plain" "$nodelay" <<'PY'
import sys
baud, length, name, direction = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
line = int(baud) / 10
what = f"{length}-byte {'blocks' if length < 1000 else 'tracks'} {'read' if direction == 'read' else 'written'}"
cells = " | ".join(f"{float(v)/1000:.1f} kB/s ({float(v)/line:.0%})" for v in sys.argv[5:])
print(f"| {what} | {name} | {cells} |")
PY
    done
done
done
