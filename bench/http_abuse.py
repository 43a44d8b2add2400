#!/usr/bin/env python3
"""The gateway's HTTP endpoint under hostile clients, with real intervals.

Starts the gateway given (its own process) with N configured modules that
nothing answers (no broker either: the endpoint serves before both), then:

  slow      32 connections, 8 from each of 127.0.0.2..5, each sending a byte
            of a request head every INTERVAL s (default 5), while a scraper on
            127.0.0.1 asks GET /metrics every 10 s with a 10 s timeout for
            DURATION s (default 60): how many of its scrapes were answered.
  noread    4 clients (from 127.0.0.2..5) ask GET /metrics and never read a
            byte, asking again whenever the gateway drops them, while 40
            scrapes go one after another: how many were answered 200, 503 or
            not at all.
  fds       the gateway under `prlimit --nofile=LIMIT` with N modules of the
            simulator (--sim), more than the limit lets it connect, beside a
            mosquitto: how many scrapes /metrics answers over DURATION s.

Loopback only: run it inside `in_netns` (scripts/lib.sh).
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time


def write_config(path, modules, listen, host="127.0.0.1", first_port=1):
    config = {
        "broker": {"host": "127.0.0.1", "port": 1, "client_id": "bench", "prefix": "bench"},
        "heartbeat_ms": 5000,
        "reply_timeout_ms": 2000,
        "metrics": {"listen": listen},
        "modules": [{"name": "m%d" % i, "host": host, "port": first_port + i}
                    for i in range(modules)],
    }
    with open(path, "w") as f:
        json.dump(config, f)


def start_gateway(exe, config, prefix=()):
    process = subprocess.Popen(list(prefix) + [exe, "--config", config],
                               stderr=subprocess.PIPE, text=True)
    said = "metrics at http://127.0.0.1:"
    while True:
        line = process.stderr.readline()
        if not line:
            sys.exit("the gateway ended: %s" % process.wait())
        if said in line:
            port = int(line.split(said)[1].split("/")[0])
            threading.Thread(target=lambda: process.stderr.read(), daemon=True).start()
            return process, port


def scrape(port, timeout):
    """(status, seconds); status 0 when there was no answer in time."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.settimeout(max(0.1, timeout - (time.monotonic() - start)))
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                left = timeout - (time.monotonic() - start)
                if left <= 0:
                    return 0, time.monotonic() - start
                s.settimeout(left)
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/") else 0
            return status, time.monotonic() - start
    except OSError:
        return 0, time.monotonic() - start


def slow(port, interval, duration):
    head = b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 4096
    sockets = []
    for a in range(2, 6):
        for _ in range(8):
            s = socket.socket()
            s.bind(("127.0.0.%d" % a, 0))
            s.connect(("127.0.0.1", port))
            sockets.append([s, 0])
    stop = time.monotonic() + duration

    def drip():
        while time.monotonic() < stop:
            for entry in sockets:
                s, at = entry
                try:
                    s.send(head[at % len(head):at % len(head) + 1])
                    entry[1] += 1
                except OSError:
                    # Dropped: come again, as an attacker would.
                    n = socket.socket()
                    n.bind(s.getsockname()[0:1] + (0,))
                    try:
                        n.connect(("127.0.0.1", port))
                    except OSError:
                        pass
                    entry[0], entry[1] = n, 0
            time.sleep(interval)

    threading.Thread(target=drip, daemon=True).start()
    time.sleep(min(1.0, interval))
    answered = asked = 0
    while time.monotonic() < stop:
        started = time.monotonic()
        status, _ = scrape(port, 10)
        asked += 1
        answered += status == 200
        time.sleep(max(0, 10 - (time.monotonic() - started)))
    print("slow: %d of %d scrapes answered in %d s (32 slow connections, a byte every %g s)"
          % (answered, asked, duration, interval))


def noread(port, scrapes):
    def never_reader(address):
        while True:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.bind((address, 0))
            try:
                s.connect(("127.0.0.1", port))
                s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
                # Never reads; notices a close only by a failed send.
                while True:
                    time.sleep(0.05)
                    s.send(b"")
                    if s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"":
                        break
            except BlockingIOError:
                continue
            except OSError:
                pass
            s.close()

    for a in range(2, 6):
        threading.Thread(target=never_reader, args=("127.0.0.%d" % a,), daemon=True).start()
    time.sleep(1)
    counts = {}
    times = []
    for _ in range(scrapes):
        status, took = scrape(port, 10)
        counts[status] = counts.get(status, 0) + 1
        times.append(took)
    times.sort()
    print("noread: of %d scrapes beside 4 clients that never read: %s; median %.3f s"
          % (scrapes, ", ".join("%s: %d" % ("no answer" if k == 0 else k, v)
                                 for k, v in sorted(counts.items())), times[len(times) // 2]))


def fds(exe, sim_exe, modules, limit, duration):
    sim = subprocess.Popen([sim_exe, "--listen", "127.0.0.6:20000", "--modules", str(modules),
                            "--quiet"], stdout=subprocess.DEVNULL, stdin=subprocess.PIPE)
    time.sleep(1)
    with tempfile.TemporaryDirectory() as d:
        config = os.path.join(d, "gw.json")
        write_config(config, modules, "127.0.0.1:0", host="127.0.0.6", first_port=20000)
        # A broker is needed here: modules connect once it is there.
        broker = subprocess.Popen(["mosquitto", "-p", "18830"], stderr=subprocess.DEVNULL)
        with open(config) as f:
            c = json.load(f)
        c["broker"]["port"] = 18830
        with open(config, "w") as f:
            json.dump(c, f)
        time.sleep(0.5)
        gateway, port = start_gateway(exe, config, ["prlimit", "--nofile=%d" % limit, "--"])
        stop = time.monotonic() + duration
        answered = asked = 0
        worst = 0.0
        while time.monotonic() < stop:
            status, took = scrape(port, 5)
            asked += 1
            if status == 200:
                answered += 1
                worst = max(worst, took)
            time.sleep(0.5)
        try:
            open_fds = len(os.listdir("/proc/%d/fd" % gateway.pid))
        except OSError:
            open_fds = -1
        print("fds: %d of %d scrapes answered over %d s with %d modules under RLIMIT_NOFILE %d "
              "(slowest answered %.3f s; the gateway holds %d descriptors)"
              % (answered, asked, duration, modules, limit, worst, open_fds))
        gateway.kill()
        broker.kill()
        sim.kill()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("gateway")
    parser.add_argument("mode", choices=["slow", "noread", "fds"])
    parser.add_argument("--modules", type=int, default=4000)
    parser.add_argument("--interval", type=float, default=5)
    parser.add_argument("--duration", type=int, default=60)
    parser.add_argument("--scrapes", type=int, default=40)
    parser.add_argument("--limit", type=int, default=256)
    parser.add_argument("--sim", default="brimal-sim")
    args = parser.parse_args()
    if args.mode == "fds":
        fds(args.gateway, args.sim, args.modules, args.limit, args.duration)
        return
    with tempfile.TemporaryDirectory() as d:
        config = os.path.join(d, "gw.json")
        write_config(config, args.modules, "127.0.0.1:0")
        gateway, port = start_gateway(args.gateway, config)
        try:
            if args.mode == "slow":
                slow(port, args.interval, args.duration)
            else:
                noread(port, args.scrapes)
        finally:
            gateway.kill()


if __name__ == "__main__":
    main()
