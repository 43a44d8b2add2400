#!/usr/bin/env bash
# brimal-gateway with N modules (default 1,000) on two brokers
# ("broker": {"hosts": [first, standby]}): once the first holds every
# module's state, it is stopped, and a subscriber on the standby tells how
# long until it has seen, since the stop, every module's status online, its
# four inputs and its info. Run it in a network namespace of its own
# (loopback only); BUILD is the build folder.
#
#   [N=10000] [WAIT=S] [BROKER=mosquitto|nats] bench_standby.sh BUILD
#
# BROKER=mosquitto (the default): two independent mosquittos, the first
# stopped with SIGTERM. BROKER=nats: a cluster of three nats-server nodes
# (JetStream and MQTT on each, routes on loopback), the gateway given all
# three, the subscriber on the third; the node the gateway is on is killed
# (SIGKILL), and besides the time the subscriber's sessions and what the
# gateway logged (refusals) are told.
#
# The modules are in simulators of at most 5,000 each (two descriptors a
# module), the i-th on 127.0.1.i from port 20000, since no process may hold
# more than the hard limit of descriptors.
set -euo pipefail
build=${1:?build folder}
n=${N:-1000}
kind=${BROKER:-mosquitto}
dir=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    [ -n "${BRIMAL_STANDBY_KEEP:-}" ] && echo "files kept in $dir" >&2 || rm -rf "$dir"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"
per_sim=5000
sims=$(((n + per_sim - 1) / per_sim))

if [ "$kind" = nats ]; then
    # Three nodes: client ports 24221-3, routes 26221-3, MQTT 21883-5.
    for k in 1 2 3; do
        routes=""
        for j in 1 2 3; do
            [ "$j" = "$k" ] || routes="$routes${routes:+, }nats-route://127.0.0.1:2622$j"
        done
        mkdir -p "$dir/js$k"
        cat >"$dir/n$k.conf" <<EOF
server_name: n$k
listen: 127.0.0.1:2422$k
jetstream { store_dir: "$dir/js$k" }
cluster { name: plant, listen: 127.0.0.1:2622$k, routes: [$routes] }
mqtt { listen: 127.0.0.1:2188$((2 + k)), stream_replicas: 3 }
EOF
        nats-server -c "$dir/n$k.conf" >"$dir/n$k.log" 2>&1 &
        pids+=($!)
        node[$k]=$!
    done
    hosts='["127.0.0.1:21883", "127.0.0.1:21884", "127.0.0.1:21885"]'
    sub_port=21885
    # The MQTT side is ready once a client can subscribe on every node.
    for k in 1 2 3; do
        for _ in $(seq 60); do
            kill -0 "${node[$k]}" 2>/dev/null ||
                { echo "standby: nats-server n$k ended:" >&2; cat "$dir/n$k.log" >&2; exit 1; }
            mosquitto_sub -h 127.0.0.1 -p "2188$((2 + k))" -t probe -W 1 -C 1 >/dev/null 2>&1 ||
                [ $? -eq 27 ] && break
            sleep 1
        done
    done
else
    for port in 21883 21884; do
        printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nmax_queued_messages 0\n' \
            "$port" >"$dir/m$port.conf"
        [ "$(id -u)" = 0 ] && echo 'user root' >>"$dir/m$port.conf"
    done
    mosquitto -c "$dir/m21883.conf" >"$dir/m1.log" 2>&1 &
    node[1]=$!
    mosquitto -c "$dir/m21884.conf" >"$dir/m2.log" 2>&1 &
    pids+=("${node[1]}" $!)
    hosts='["127.0.0.1:21883", "127.0.0.1:21884"]'
    sub_port=21884
fi
for s in $(seq "$sims"); do
    size=$((s < sims ? per_sim : n - (sims - 1) * per_sim))
    "$build/sim/brimal-sim" --quiet --modules "$size" --listen "127.0.1.$s:20000" \
        </dev/zero >/dev/null 2>&1 &
    pids+=($!)
done
# Every port listening (a simulator listens on all of its modules at once).
for _ in $(seq 100); do
    [ "$(ss -Hltn 'sport >= :20000 and sport < :25000' | wc -l)" -ge "$n" ] && break
    sleep 0.2
done
python3 - "$n" "$per_sim" "$hosts" >"$dir/gw.json" <<'PY'
import json, sys
n, per_sim, hosts = int(sys.argv[1]), int(sys.argv[2]), json.loads(sys.argv[3])
print(json.dumps({
    "broker": {"hosts": hosts, "client_id": "gw1", "prefix": "plant", "keepalive_s": 5},
    "heartbeat_ms": 5000, "reply_timeout_ms": 2000,
    "modules": [{"name": "m%d" % k, "host": "127.0.1.%d" % (1 + (k - 1) // per_sim),
                 "port": 20000 + (k - 1) % per_sim} for k in range(1, n + 1)]}))
PY
stdbuf -oL mosquitto_sub -h 127.0.0.1 -p "$sub_port" -t 'plant/#' -F '%U %t %p' \
    >"$dir/standby.txt" 2>"$dir/sub.err" &
pids+=($!)
started=$(date +%s.%N)
"$build/gateway/brimal-gateway" --config "$dir/gw.json" >"$dir/gw.log" 2>&1 &
pids+=($!)
# whole PORT: true once the broker holds every module's status online and inputs.
read_for=$((2 + n / 2000))
# (mosquitto_sub ends with status 27 at its -W timeout: not the pipe's status.)
whole() {
    { timeout $((read_for + 3)) mosquitto_sub -h 127.0.0.1 -p "$1" -t 'plant/+/status' \
        -t 'plant/+/input/+' -v -W "$read_for" 2>/dev/null || true; } |
        awk -v n="$n" '/\/status online/{s++} /\/input\/[0-9] /{i++} END{exit !(s >= n && i >= 4 * n)}'
}
ready=
for _ in $(seq $((60 + n / 50))); do whole 21883 && ready=1 && break; sleep 1; done
[ -n "$ready" ] || { echo "standby: the first broker never held every module" >&2; exit 1; }
printf 'first broker whole %.1f s after the gateway started\n' \
    "$(awk -v a="$(date +%s.%N)" -v b="$started" 'BEGIN{print a - b}')"
if [ "$kind" = nats ]; then
    kill -9 "${node[1]}"
else
    kill "${node[1]}"
fi
stopped=$(date +%s.%N)
sleep "${WAIT:-$((20 + n / 125))}"
python3 - "$dir/standby.txt" "$stopped" "$n" "$kind" <<'PY'
import sys
stopped, n, kind = float(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
status, inputs, info, done = {}, set(), set(), None
for line in open(sys.argv[1]):
    parts = line.rstrip('\n').split(' ', 2)
    if len(parts) < 3:
        continue
    t, topic, payload = float(parts[0]), parts[1].split('/'), parts[2]
    if t < stopped:
        continue  # only what came since the stop counts
    if len(topic) == 3 and topic[2] == 'status' and topic[1] != 'gateway':
        status[topic[1]] = payload
    elif len(topic) == 4 and topic[2] == 'input':
        inputs.add((topic[1], topic[3]))
    elif len(topic) == 3 and topic[2] == 'info':
        info.add(topic[1])
    online = sum(1 for v in status.values() if v == 'online')
    if done is None and online >= n and len(inputs) >= 4 * n and len(info) >= n:
        done = t
target = "15 s at 1,000, 60 s at 10,000"
what = "standby" if kind == "mosquitto" else "subscriber on another NATS node"
if done:
    print("%s whole (%d modules: status, inputs, info) %.2f s after the first "
          "broker %s (target %s)" % (what, n, done - stopped,
                                       "stopped" if kind == "mosquitto" else "was killed", target))
else:
    online = sum(1 for v in status.values() if v == 'online')
    print("%s NOT whole after the wait: %d online, %d inputs, %d infos of %d modules"
          % (what, online, len(inputs), len(info), n))
    sys.exit(1)
PY
if [ "$kind" = nats ]; then
    echo "the subscriber: $(grep -c . "$dir/sub.err" || true) lines on standard error: $(head -c 300 "$dir/sub.err" | tr '\n' ' ')"
    echo "the gateway after the kill:"
    grep -v ': online\|: offline\|connecting to m' "$dir/gw.log" | tail -n +4 | head -12 | sed 's/^/  /'
fi
