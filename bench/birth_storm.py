#!/usr/bin/python3
# A storm of Home Assistant's births: 50 "online" on homeassistant/status, 5 a
# second, at a gateway of MODULES modules with discovery on. Prints what a
# subscriber to everything (on a broker without queue bounds) gets in those
# 10 s, and how late module 1's input changes reach it, beside the same
# before the storm (the simulator's console takes its part of both). Run it
# inside a network namespace of its own (scripts/bench does); loopback only.
#
#   birth_storm.py GATEWAY SIM MODULES
import json, os, re, subprocess, sys, tempfile, time, threading, statistics, atexit, shutil
import paho.mqtt.client as mqtt
gw, simexe, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
work = tempfile.mkdtemp(prefix="brimal-births-"); port = 18831; procs = []
def cleanup():
    for p in reversed(procs):
        if p.poll() is None: p.kill(); p.wait()
    shutil.rmtree(work, ignore_errors=True)
atexit.register(cleanup)
open(work + "/m.conf", "w").write(("user root\n" if os.geteuid() == 0 else "") + f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\nmax_queued_messages 0\n")
procs.append(subprocess.Popen(["mosquitto", "-c", work + "/m.conf"], stderr=subprocess.DEVNULL))
sim = subprocess.Popen([simexe, "--listen", "127.0.0.1:0", "--modules", str(n), "--quiet"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
procs.append(sim)
ports = {}
while len(ports) < n:
    m = re.match(r"module (\d+): [\d.]+:(\d+)", sim.stdout.readline())
    if m: ports[int(m.group(1))] = int(m.group(2))
time.sleep(1)
lock = threading.Lock(); stats = {"messages": 0, "bytes": 0, "counting": False}; arrivals = {}
def on_message(c, u, m):
    with lock:
        if stats["counting"]:
            stats["messages"] += 1; stats["bytes"] += len(m.payload) + len(m.topic)
        if m.topic == "plant/m1/input/0":
            arrivals.setdefault(m.payload, []).append(time.monotonic())
c = mqtt.Client(client_id="fast"); c.on_message = on_message
c.connect("127.0.0.1", port); c.subscribe([("plant/#", 1), ("homeassistant/#", 1)]); c.loop_start()
cfg = {"broker": {"host": "127.0.0.1", "port": port, "client_id": "gw1", "prefix": "plant"},
       "homeassistant": {"discovery_prefix": "homeassistant"},
       "modules": [{"name": f"m{k}", "host": "127.0.0.1", "port": ports[k]} for k in range(1, n + 1)]}
json.dump(cfg, open(work + "/gw.json", "w"))
procs.append(subprocess.Popen([gw, "--config", work + "/gw.json"], stderr=open(work + "/gw.log", "w")))
time.sleep(15)
def late(value):
    with lock: arrivals.pop(value.encode(), None)
    t = time.monotonic(); sim.stdin.write(f"set 1:0 {value}\n"); sim.stdin.flush()
    while time.monotonic() - t < 5:
        with lock:
            if value.encode() in arrivals: return arrivals[value.encode()][0] - t
        time.sleep(0.0005)
    return None
quiet = [late(str(i % 2)) for i in range(1, 11)]
with lock: stats["counting"] = True
start = time.monotonic(); lates = []; births = 0; v = 0
while time.monotonic() - start < 10:
    if births < 50 and time.monotonic() - start >= births * 0.2:
        c.publish("homeassistant/status", "online", qos=1); births += 1
    v ^= 1; r = late(str(v))
    if r is not None: lates.append(r)
with lock: stats["counting"] = False
q = [x for x in quiet if x is not None]
print(f"{n} modules, {births} births in 10 s: {stats['messages']} messages, {stats['bytes']/1e6:.1f} MB to a subscriber; "
      f"input change late: median {statistics.median(lates)*1000:.1f} ms (quiet {statistics.median(q)*1000:.1f} ms), "
      f"max {max(lates)*1000:.1f} ms, {len(lates)} changes")
