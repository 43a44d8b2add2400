#!/usr/bin/env bash
# brimal-cli against the module simulator on loopback: the time from process
# start to exit of `brimal-cli 127.0.0.1 ping` beside the same exchange made
# with socat, and `watch --json` under a flood of 100,000 reports (every report
# printed, peak memory). Run it in a network namespace of its own (scripts/bench
# does); BUILD is the build folder.
set -euo pipefail
build=${1:?build folder}
runs=${RUNS:-50}
port=9761

"$build/sim/brimal-sim" --quiet --listen 127.0.0.1:$port --max-clients 0 &
sim=$!
trap 'kill $sim 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -n "$(ss -Hltn "sport = :$port")" ] && break; sleep 0.1; done

# median_ms CMD...: the median wall time of RUNS runs, in ms.
median_ms() {
    local times=() start end
    for _ in $(seq "$runs"); do
        start=$(date +%s%N)
        "$@" >/dev/null
        end=$(date +%s%N)
        times+=($(( (end - start) / 1000 )))
    done
    printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.1f", a[int((NR+1)/2)]/1000}'
}
socat_ping() { printf '\001' | socat -t 0.001 - TCP:127.0.0.1:$port | od -An -tx1 | grep -q 01; }

cli=$(median_ms "$build/cli/brimal-cli" 127.0.0.1 ping)
soc=$(median_ms socat_ping)
printf '  %-46s %8s ms   (target <= 20, not slower than socat)\n' "brimal-cli ping, start to exit (median)" "$cli"
printf '  %-46s %8s ms\n' "socat, the same exchange (median)" "$soc"

kill $sim
wait $sim 2>/dev/null || true
"$build/sim/brimal-sim" --quiet --listen 127.0.0.1:$port --flood 100000 &
sim=$!
for _ in $(seq 50); do [ -n "$(ss -Hltn "sport = :$port")" ] && break; sleep 0.1; done
out=$(mktemp)
start=$(date +%s%N)
/usr/bin/time -f '%M' -o "$out.rss" "$build/cli/brimal-cli" --json 127.0.0.1 watch --count 100000 >"$out"
end=$(date +%s%N)
lines=$(grep -c '"dir":"rec"' "$out")
printf '  %-46s %8d      (all 100000 printed: %s)\n' "watch --json under a flood: reports printed" "$lines" \
    "$([ "$lines" -eq 100000 ] && echo yes || echo NO)"
printf '  %-46s %8.0f ms\n' "  time for all of them" "$(( (end - start) / 1000000 ))"
printf '  %-46s %8.1f MB\n' "  peak RSS" "$(echo "$(cat "$out.rss") / 1024" | bc -l)"
rm -f "$out" "$out.rss"
