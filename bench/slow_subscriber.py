#!/usr/bin/python3
# A subscriber as slow as Home Assistant's (Python's paho-mqtt, QoS 1) on a
# mosquitto at its own queue bounds (1,000 messages queued and 20 in flight
# per subscriber), while one gateway starts MODULES simulated modules with
# Home Assistant's discovery and then takes a burst of one command per
# module. Prints how long until the subscriber had every module's status and
# inputs, the messages a module cost at the start, how many results of the
# burst it saw, and whether the broker dropped anything. Run it inside a
# network namespace of its own (scripts/bench does); loopback only.
#
#   slow_subscriber.py GATEWAY SIM MODULES [MAX_RATE|- [OUTPUT [per_component]]]
import atexit
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import paho.mqtt.client as mqtt

here = os.path.dirname(os.path.abspath(__file__))
gateway, simulator, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
rate = sys.argv[4] if len(sys.argv) > 4 and sys.argv[4] != "-" else None
output = sys.argv[5] if len(sys.argv) > 5 else "topics"
per_component = len(sys.argv) > 6 and sys.argv[6] == "per_component"
work = tempfile.mkdtemp(prefix="brimal-slow-")
port = 18830
processes = []


def cleanup():
    for p in reversed(processes):
        if p.poll() is None:
            p.kill()
            p.wait()
    shutil.rmtree(work, ignore_errors=True)


atexit.register(cleanup)
with open(work + "/mosquitto.conf", "w") as conf:
    # Nothing but the listener: the queue bounds stay mosquitto's own.
    conf.write(("user root\n" if os.geteuid() == 0 else "") +
               f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
               "log_dest stderr\n")
broker_log = open(work + "/broker.log", "w")
processes.append(subprocess.Popen(["mosquitto", "-c", work + "/mosquitto.conf"], stderr=broker_log))
# At most 5,000 modules a simulator: each holds two descriptors a module.
ports = {}
for first in range(1, count + 1, 5000):
    size = min(5000, count - first + 1)
    sim = subprocess.Popen([simulator, "--listen", "127.0.0.1:0", "--modules", str(size), "--quiet"],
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
subscriber = subprocess.Popen(
    ["/usr/bin/python3", os.path.join(here, "../tests/gateway/paho_subscriber.py"), "127.0.0.1",
     str(port), "plant", "homeassistant"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
processes.append(subscriber)
if not subscriber.stdout.readline().startswith("subscribed"):
    sys.exit("slow_subscriber: the subscriber could not subscribe")


def report():
    subscriber.stdin.write("report\n")
    subscriber.stdin.flush()
    return json.loads(subscriber.stdout.readline())


broker = {"host": "127.0.0.1", "port": port, "client_id": "gw1", "prefix": "plant"}
if rate is not None:
    broker["max_rate"] = int(rate)
ha = {"discovery_prefix": "homeassistant"}
if per_component:
    ha["per_component"] = True
config = {"broker": broker, "heartbeat_ms": 5000, "reply_timeout_ms": 2000, "homeassistant": ha,
          "modules": [{"name": f"m{k}", "host": "127.0.0.1", "port": ports[k]}
                      for k in range(1, count + 1)]}
if output != "topics":
    config["output"] = output
with open(work + "/gw.json", "w") as f:
    json.dump(config, f)
started = time.time()
processes.append(subprocess.Popen([gateway, "--config", work + "/gw.json", "--allow-commands"],
                                  stderr=open(work + "/gateway.log", "w")))
bound = max(60, count / 100)
whole = None
progress = (0, 0)
last_change = 0.0
while time.time() - started < bound:
    seen = report()
    if (seen["online"], seen["inputs"]) != progress:
        progress = (seen["online"], seen["inputs"])
        last_change = time.time() - started
    inputs_known = seen["inputs"] == 4 * count or output == "json"
    if seen["online"] == count and inputs_known:
        whole = time.time() - started
        break
    time.sleep(0.2)
time.sleep(3)
seen = report()
what = (f"whole state after {whole:.1f} s" if whole else
        f"whole state not seen in {bound:.0f} s (the last change at {last_change:.1f} s)")
print(f"{count} modules, max_rate {rate or 'default'}, output {output}, "
      f"{'per component' if per_component else 'per device'}: {what}; "
      f"{seen['online']} online, {seen['messages'] / count:.1f} messages a module at the start "
      f"(gateway's own included), each config at most {seen['most_per_config']} time(s)")
commander = mqtt.Client(client_id="commander")
commander.connect("127.0.0.1", port)
commander.loop_start()
burst = [commander.publish(f"plant/m{k}/input/0/config/set", '{"processing":true,"duration":3}',
                           qos=1) for k in range(1, count + 1)]
for message in burst:
    message.wait_for_publish()
sent = time.time()
while time.time() - sent < bound / 2:
    if report()["results"] >= count:
        break
    time.sleep(0.2)
time.sleep(2)
seen = report()
# mosquitto names the client it drops for: the subscriber, or the gateway
# itself when a burst of commands overflows its own queue.
drops = sorted({line.split("client ")[-1].strip() for line in open(work + "/broker.log")
                if "dropped" in line})
print(f"  burst of {count} commands: {seen['results']} results seen "
      f"after {time.time() - sent:.1f} s; the broker dropped messages for: "
      f"{', '.join(drops) or 'nobody'}")
