#!/usr/bin/python3
# A broker outage with a plant behind the gateway: MODULES simulated modules
# (default 1,000), each changing an input about once a second, one gateway,
# a mosquitto that keeps its sessions (persistence, no bound on a client's
# queue) and a subscriber with a persistent session (clean session off, QoS 1)
# on every module's events. Once every module is online and the events flow,
# the broker is stopped (SIGTERM: it saves its sessions) for OUTAGE seconds
# (default 60) while the modules go on changing, then started again. Prints
# how many events the gateway held, how long after the broker's return the
# subscriber had every one of them, and every event lost (a gap in a module's
# seq), duplicated or dropped by the broker. Run it inside a network
# namespace of its own (scripts/bench does); loopback only.
#
#   broker_outage.py GATEWAY SIM [--modules N] [--outage S] [--state-dir]
#                    [--max-rate R] [--bound S]
import argparse
import atexit
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import urllib.request

import paho.mqtt.client as mqtt

parser = argparse.ArgumentParser()
parser.add_argument("gateway")
parser.add_argument("simulator")
parser.add_argument("--modules", type=int, default=1000)
parser.add_argument("--outage", type=float, default=60)
parser.add_argument("--state-dir", action="store_true", help="the gateway keeps a journal")
parser.add_argument("--max-rate", type=int, help="broker.max_rate (default: the gateway's own)")
parser.add_argument("--bound", type=float, default=180,
                    help="how long to wait for the backlog after the broker's return")
args = parser.parse_args()
count = args.modules
work = tempfile.mkdtemp(prefix="brimal-outage-")
port, http_port = 18831, 19861
processes = []


def cleanup():
    for p in reversed(processes):
        if p.poll() is None:
            p.kill()
            p.wait()
    if os.environ.get("BRIMAL_OUTAGE_KEEP"):
        print(f"  files kept in {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)


atexit.register(cleanup)
os.mkdir(work + "/db")
with open(work + "/mosquitto.conf", "w") as conf:
    # Sessions kept on disk, and nothing a client's queue may not hold: any
    # loss the run shows is the gateway's (or is the broker's own, logged).
    conf.write(("user root\n" if os.geteuid() == 0 else "") +
               f"listener {port} 127.0.0.1\nallow_anonymous true\n"
               f"persistence true\npersistence_location {work}/db/\n"
               "max_queued_messages 0\nmax_queued_bytes 0\nmax_inflight_messages 0\n"
               "log_dest stderr\nlog_type all\n")
broker_log = open(work + "/broker.log", "w")


def start_broker():
    p = subprocess.Popen(["mosquitto", "-c", work + "/mosquitto.conf"], stderr=broker_log)
    processes.append(p)
    return p


broker = start_broker()
# At most 5,000 modules a simulator: each holds two descriptors a module.
ports = {}
for first in range(1, count + 1, 5000):
    size = min(5000, count - first + 1)
    sim = subprocess.Popen([args.simulator, "--listen", "127.0.0.1:0", "--modules", str(size),
                            "--chatter", "1000", "--quiet"],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    processes.append(sim)
    got = 0
    while got < size:
        found = re.match(r"module (\d+): [\d.]+:(\d+)", sim.stdout.readline())
        if found:
            ports[first - 1 + int(found.group(1))] = int(found.group(2))
            got += 1
for _ in range(50):
    if "running" in open(work + "/broker.log").read():
        break
    time.sleep(0.1)

# The subscriber: every event's module, seq, held-back mark and arrival.
lock = threading.Lock()
events = {}       # module -> list of (arrival, seq, historical)
statuses = {}
connects = []


def on_connect(client, userdata, flags, rc):
    connects.append((time.time(), flags.get("session present"), rc))
    client.subscribe([("plant/+/event", 1), ("plant/+/status", 1)])


def on_message(client, userdata, message):
    parts = message.topic.split("/")
    now = time.time()
    if parts[2] == "status":
        with lock:
            statuses[parts[1]] = message.payload
        return
    e = json.loads(message.payload)
    with lock:
        events.setdefault(parts[1], []).append((now, e["seq"], bool(e.get("historical"))))


subscriber = mqtt.Client(client_id="outage-subscriber", clean_session=False)
subscriber.on_connect = on_connect
subscriber.on_message = on_message
subscriber.reconnect_delay_set(min_delay=1, max_delay=1)
subscriber.connect("127.0.0.1", port, keepalive=5)
subscriber.loop_start()

broker_config = {"host": "127.0.0.1", "port": port, "client_id": "gw1", "prefix": "plant",
                 "keepalive_s": 5}
if args.max_rate is not None:
    broker_config["max_rate"] = args.max_rate
config = {"broker": broker_config, "heartbeat_ms": 5000, "reply_timeout_ms": 2000,
          "http": {"listen": f"127.0.0.1:{http_port}"},
          "modules": [{"name": f"m{k}", "host": "127.0.0.1", "port": ports[k]}
                      for k in range(1, count + 1)]}
if args.state_dir:
    os.mkdir(work + "/state")
    config["state_dir"] = work + "/state"
with open(work + "/gw.json", "w") as f:
    json.dump(config, f)
gateway = subprocess.Popen([args.gateway, "--config", work + "/gw.json"],
                           stderr=open(work + "/gateway.log", "w"))
processes.append(gateway)


def metrics():
    try:
        text = urllib.request.urlopen(f"http://127.0.0.1:{http_port}/metrics", timeout=5).read()
    except OSError:
        return {}
    out = {}
    for line in text.decode().splitlines():
        m = re.match(r"^(brimal_events_held\w*|brimal_journal_\w+|brimal_broker_\w+_total|"
                     r"brimal_broker_connected)"
                     r"(\{[^}]*\})? ([-0-9.e+]+)$", line)
        if m and not m.group(2):
            out[m.group(1)] = float(m.group(3))
    return out


def online():
    with lock:
        return sum(1 for v in statuses.values() if v == b"online")


started = time.time()
while online() < count:
    if time.time() - started > max(60, count / 100):
        raise SystemExit(f"broker_outage: only {online()} of {count} online")
    time.sleep(0.2)
time.sleep(15)  # what the start queued has gone; the events flow live
with lock:
    before = sum(len(v) for v in events.values())
stopped = time.time()
broker.send_signal(signal.SIGTERM)
broker.wait()
held_peak, journal_peak = 0, 0
while time.time() - stopped < args.outage:
    m = metrics()
    held_peak = max(held_peak, m.get("brimal_events_held", 0))
    journal_peak = max(journal_peak, m.get("brimal_journal_bytes", 0))
    time.sleep(1)
during = metrics()
back = time.time()
broker = start_broker()


def drained():
    # A module is caught up once every seq it had held has arrived: the
    # first event after the return that was not held back came after them.
    done = {}
    with lock:
        for name, got in events.items():
            for arrival, seq, historical in got:
                if arrival >= back and not historical:
                    done[name] = arrival
                    break
    return done


caught_up = None
reconnected = None
while time.time() - back < args.bound:
    if reconnected is None and metrics().get("brimal_broker_connected") == 1:
        reconnected = time.time() - back
    done = drained()
    if len(done) >= count:
        caught_up = max(done.values()) - back
        break
    time.sleep(0.5)
time.sleep(5)
after = metrics()
subscriber.loop_stop()
gateway.send_signal(signal.SIGTERM)
gateway.wait()

lost = dup = historical = 0
gaps = []
lost_modules = 0
with lock:
    for name in (f"m{k}" for k in range(1, count + 1)):
        got = events.get(name, [])
        seqs = [s for _, s, _ in got]
        if not seqs:
            lost_modules += 1
            continue
        distinct = set(seqs)
        dup += len(seqs) - len(distinct)
        missing = (max(distinct) - min(distinct) + 1) - len(distinct)
        lost += missing
        lost_modules += missing > 0
        if missing and len(gaps) < 10:
            ordered = sorted(got, key=lambda e: e[1])
            for (t0, s0, _), (t1, s1, h1) in zip(ordered, ordered[1:]):
                if s1 > s0 + 1:
                    gaps.append(f"{name} {s0 + 1}..{s1 - 1} (between arrivals at "
                                f"{t0 - stopped:+.1f} s and {t1 - stopped:+.1f} s of the stop)")
        historical += sum(1 for arrival, _, h in got if h and arrival >= back)
    total = sum(len(v) for v in events.values())
rate = args.max_rate if args.max_rate is not None else "default (2,000)"
print(f"{count} modules at one change a second, broker away {args.outage:.0f} s, "
      f"{'state_dir' if args.state_dir else 'memory only'}, max_rate {rate}:")
print(f"  held during the outage: peak {held_peak:.0f} events"
      + (f", journal {journal_peak / 1e6:.1f} MB" if args.state_dir else "")
      + f"; the gateway's count of held events dropped: "
        f"{during.get('brimal_events_held_dropped_total', 0):.0f} at the return, "
        f"{after.get('brimal_events_held_dropped_total', 0):.0f} at the end")
print(f"  the gateway back on the broker "
      + (f"{reconnected:.1f} s after its return (its back-off, at most 30 s)" if reconnected is not None
         else "not seen"))
if caught_up is not None:
    print(f"  every module's held events at the subscriber {caught_up:.1f} s after the broker's "
          f"return (target <= 60 s); {historical} held events arrived")
else:
    done = drained()
    print(f"  NOT caught up {args.bound:.0f} s after the broker's return: {len(done)} of {count} "
          f"modules; {historical} held events arrived")
drops = sorted({line.split("client ")[-1].strip() for line in open(work + "/broker.log")
                if "messages are being dropped" in line})
print(f"  events received {total} ({before} before the stop); lost (gaps in seq) {lost} "
      f"in {lost_modules} modules (target 0); seen twice {dup}; "
      f"the broker dropped messages for: {', '.join(drops) or 'nobody'}; "
      f"subscriber sessions {len(connects)}, "
      f"present on return: {[c[1] for c in connects[1:]]}")
for gap in gaps:
    print(f"  missing: {gap}")
