#!/usr/bin/env bash
# brimal-gateway with N modules (default 1,000) on two mosquittos
# ("broker": {"hosts": [first, standby]}): once the first holds every
# module's state, it is stopped, and a subscriber that was on the standby all
# along tells how long until the standby holds every module's status online,
# its four inputs and its info. Run it in a network namespace of its own
# (loopback only); BUILD is the build folder.
set -euo pipefail
build=${1:?build folder}
n=${N:-1000}
dir=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$dir"' EXIT
for port in 21883 21884; do
    printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nmax_queued_messages 0\n' \
        "$port" >"$dir/m$port.conf"
    [ "$(id -u)" = 0 ] && echo 'user root' >>"$dir/m$port.conf"
done
mosquitto -c "$dir/m21883.conf" >"$dir/m1.log" 2>&1 &
first=$!
mosquitto -c "$dir/m21884.conf" >"$dir/m2.log" 2>&1 &
pids+=($first $!)
"$build/sim/brimal-sim" --quiet --modules "$n" --listen 127.0.0.1:30000 </dev/zero >/dev/null 2>&1 &
pids+=($!)
sleep 1
python3 - "$n" >"$dir/gw.json" <<'PY'
import json, sys
n = int(sys.argv[1])
print(json.dumps({
    "broker": {"hosts": ["127.0.0.1:21883", "127.0.0.1:21884"], "client_id": "gw1",
               "prefix": "plant", "keepalive_s": 5},
    "heartbeat_ms": 5000, "reply_timeout_ms": 2000,
    "modules": [{"name": "m%d" % k, "host": "127.0.0.1", "port": 30000 + k - 1}
                for k in range(1, n + 1)]}))
PY
mosquitto_sub -h 127.0.0.1 -p 21884 -t 'plant/#' -F '%U %t %p' >"$dir/standby.txt" 2>/dev/null &
pids+=($!)
"$build/gateway/brimal-gateway" --config "$dir/gw.json" >"$dir/gw.log" 2>&1 &
pids+=($!)
# whole PORT: true once the broker holds every module's status online and inputs.
whole() {
    timeout 3 mosquitto_sub -h 127.0.0.1 -p "$1" -t 'plant/+/status' -t 'plant/+/input/+' -v -W 2 \
        2>/dev/null | awk -v n="$n" '/\/status online/{s++} /\/input\/[0-9] /{i++}
                                     END{exit !(s >= n && i >= 4 * n)}'
}
for _ in $(seq 60); do whole 21883 && break; sleep 1; done
kill "$first"
stopped=$(date +%s.%N)
sleep "${WAIT:-20}"
python3 - "$dir/standby.txt" "$stopped" "$n" <<'PY'
import sys
stopped, n = float(sys.argv[2]), int(sys.argv[3])
status, inputs, info, done = {}, set(), set(), None
for line in open(sys.argv[1]):
    parts = line.rstrip('\n').split(' ', 2)
    if len(parts) < 3:
        continue
    t, topic, payload = float(parts[0]), parts[1].split('/'), parts[2]
    if len(topic) == 3 and topic[2] == 'status' and topic[1] != 'gateway':
        status[topic[1]] = payload
    elif len(topic) == 4 and topic[2] == 'input':
        inputs.add((topic[1], topic[3]))
    elif len(topic) == 3 and topic[2] == 'info':
        info.add(topic[1])
    online = sum(1 for v in status.values() if v == 'online')
    if done is None and online >= n and len(inputs) >= 4 * n and len(info) >= n:
        done = t
if done:
    print("standby whole (%d modules: status, inputs, info) %.2f s after the first "
          "broker stopped (target 15 s at 1,000)" % (n, done - stopped))
else:
    print("standby NOT whole after %s s" % sys.argv[2])
    sys.exit(1)
PY
