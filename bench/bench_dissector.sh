#!/usr/bin/env bash
# bench_dissector.sh DISSECTOR MB [SHAPE]: tools/wireshark/brimal.lua on a
# capture of about MB megabytes of a flood between a client and a module on
# 127.0.0.1:9761: tshark's time and peak RSS reading the capture without the
# dissector, then with it (the summary lines, and with -2 -V every tree).
# SHAPE: bulk (one-byte packets, 01, as fast as loopback takes them: segments
# of tens of KB), segments (one such packet a TCP segment), reports (3-byte
# input-change reports in bulk), answered (link checks asked in bulk, each
# answered). Run it inside a network namespace of its own (scripts/lib.sh's
# in_netns): it listens and captures on loopback.
set -euo pipefail
lua=$1
mb=$2
shape=${3:-bulk}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
pcap=$dir/flood.pcap

# Small writes go out as they are made, one segment each, not corked
# together (the namespace's own setting).
[ "$shape" = segments ] && sysctl -qw net.ipv4.tcp_autocorking=0
tcpdump -i lo -n -s 0 -B 262144 --immediate-mode -w "$pcap" tcp port 9761 2>"$dir/tcpdump.log" &
capture=$!
for _ in $(seq 100); do grep -q "listening on" "$dir/tcpdump.log" 2>/dev/null && break; sleep 0.1; done
python3 - "$mb" "$shape" <<'PY'
import socket, sys, threading
total = int(sys.argv[1]) * 1000 * 1000
shape = sys.argv[2]
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 9761))
server.listen(1)
client = socket.create_connection(("127.0.0.1", 9761))
module, _ = server.accept()
def drain(sock):
    while sock.recv(1 << 20):
        pass
if shape == "answered":
    # The client asks link checks in bulk; the module answers each (01 for 01).
    def echo():
        while True:
            data = module.recv(1 << 16)
            if not data:
                break
            module.sendall(data)
        module.close()
    threads = [threading.Thread(target=echo), threading.Thread(target=drain, args=(client,))]
    for t in threads:
        t.start()
    chunk = b"\x01" * 65536
    sent = 0
    while sent < total // 2:
        n = min(len(chunk), total // 2 - sent)
        client.sendall(chunk[:n])
        sent += n
    client.shutdown(socket.SHUT_WR)
    for t in threads:
        t.join()
else:
    reader = threading.Thread(target=drain, args=(client,))
    reader.start()
    if shape == "segments":
        # One packet a segment: about 70 captured bytes for each byte sent.
        module.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for _ in range(total // 70):
            module.send(b"\x01")
    else:
        unit = b"\x31\x00\xfe" if shape == "reports" else b"\x01"
        chunk = unit * (65535 // len(unit))
        sent = 0
        while sent < total:
            n = min(len(chunk), total - sent)
            module.sendall(chunk[:n])
            sent += n
    module.close()
    reader.join()
client.close()
PY
sleep 0.5
kill -INT "$capture"
wait "$capture" || true
size=$(stat -c %s "$pcap")
frames=$(tshark -n -r "$pcap" -T fields -e frame.number 2>/dev/null | tail -1)

measure() { # LABEL ARGS...: seconds and peak RSS of tshark ARGS
    local label=$1
    shift
    /usr/bin/time -f "%e %M" -o "$dir/time" tshark -n -r "$pcap" "$@" >/dev/null 2>"$dir/err" || true
    read -r seconds kb <"$dir/time"
    printf '%-34s %8.2f s %8d MB\n' "$label" "$seconds" $((kb / 1024))
}
echo "$shape capture: $(awk -v s="$size" 'BEGIN { printf "%.1f", s / 1e6 }') MB, $frames frames, $(grep -o "[0-9]* packets dropped by kernel" "$dir/tcpdump.log")"
measure "tshark alone" 
measure "tshark alone, -2 -V" -2 -V
measure "with the dissector" -X "lua_script:$lua"
measure "with the dissector, -2 -V" -2 -V -X "lua_script:$lua"
