#!/usr/bin/python3
# A subscriber written as Home Assistant's MQTT integration is: Python's
# paho-mqtt, QoS 1, a clean session, subscribed before the gateway starts, to
# what the gateway publishes (not the commands others send it), modules of
# one segment.
# Driven over standard input: "report" prints one JSON line of what it has
# seen; end of input ends it.
#
#   paho_subscriber.py HOST PORT PREFIX DISCOVERY_PREFIX
import json
import sys
import threading

import paho.mqtt.client as mqtt

host, port, prefix, discovery = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
lock = threading.Lock()
last = {}
counts = {}
subscribed = threading.Event()


def on_connect(client, userdata, flags, rc):
    client.subscribe([(prefix + "/gateway/#", 1)] +
                     [(prefix + "/+/" + t, 1) for t in ("status", "info", "state", "dropped",
                                                         "input/+", "input/+/config",
                                                         "input/+/config/result",
                                                         "reboot/result")] +
                     [(discovery + "/#", 1)])


def on_subscribe(client, userdata, mid, granted):
    subscribed.set()


def on_message(client, userdata, message):
    with lock:
        last[message.topic] = message.payload
        counts[message.topic] = counts.get(message.topic, 0) + 1


def report():
    with lock:
        online = inputs = results = configs = 0
        most = 0
        for topic, payload in last.items():
            if topic.startswith(prefix + "/gateway/"):
                continue
            if topic.startswith(prefix + "/"):
                if topic.endswith("/result"):
                    results += counts[topic]
                elif topic.endswith("/status") and payload == b"online":
                    online += 1
                elif topic.rsplit("/", 2)[-2] == "input" and payload:
                    inputs += 1
            elif topic.endswith("/config") and payload:
                configs += 1
                most = max(most, counts[topic])
        return {"online": online, "inputs": inputs, "results": results, "configs": configs,
                "most_per_config": most, "messages": sum(counts.values())}


client = mqtt.Client(client_id="paho-probe", clean_session=True)
client.on_connect = on_connect
client.on_subscribe = on_subscribe
client.on_message = on_message
client.connect(host, port, keepalive=30)
client.loop_start()
if not subscribed.wait(10):
    sys.exit("paho_subscriber: no SUBACK")
print("subscribed", flush=True)
for line in sys.stdin:
    if line.strip() == "report":
        print(json.dumps(report()), flush=True)
client.loop_stop()
client.disconnect()
