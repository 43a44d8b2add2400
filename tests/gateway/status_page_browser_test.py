#!/usr/bin/env python3
"""The gateway's status page in a real browser (Chromium through chromedriver
and Selenium), beside a real mosquitto and real simulated modules, on
loopback only: 20 modules under structured names, every row there and
online, grouped by the first segment of the name; the filter; a simulator
stopped and its row offline without a reload, started again and online; the
gateway restarted and the page live again by itself; nothing from another
address, nothing in the browser's console; two shards of a fleet whose pages
list and link each other.

Exits 77 (skipped) where Selenium, Chromium or chromedriver is missing.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    print("skipped: python3-selenium is missing (scripts/bootstrap installs it)")
    sys.exit(SKIP)

# hall-2/press-2 is the one whose simulator is stopped and started again.
NAMES = (["hall-1/door-%d" % i for i in range(1, 6)] +
         ["hall-1/window-%d" % i for i in range(1, 4)] +
         ["hall-2/press-%d" % i for i in range(1, 5)] +
         ["yard/gate-1", "yard/gate-2", "yard/pump/main"] +
         ["office-a", "office-b", "lab/bench-1", "lab/bench-2", "lab/bench-3"])
STOPPED = "hall-2/press-2"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def wait_for(what, condition, timeout):
    print("waiting for " + what, flush=True)
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = condition()
        if last:
            return last
        time.sleep(0.05)
    raise AssertionError("%s: not within %g s (last: %r)" % (what, timeout, last))


class Sim:
    """brimal-sim with N modules; the ports it took, or the one given."""

    def __init__(self, exe, modules, port=0):
        self.process = subprocess.Popen(
            [exe, "--listen", "127.0.0.1:%d" % port, "--modules", str(modules), "--quiet"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.ports = []
        if port:
            # It names its ports only when it chose them.
            wait_for("brimal-sim on port %d" % port, lambda: listening(port), 10)
            self.ports = [port + k for k in range(modules)]
        while len(self.ports) < modules:
            line = self.process.stdout.readline()
            if not line:
                raise AssertionError("brimal-sim ended before it listened")
            m = re.match(r"module (\d+): 127\.0\.0\.1:(\d+)", line)
            if m:
                self.ports.append(int(m.group(2)))

    def stop(self):
        self.process.kill()
        self.process.wait()


class Gateway:
    def __init__(self, exe, config, arguments=()):
        self.exe, self.config, self.arguments = exe, config, list(arguments)
        self.start()

    def start(self):
        self.log = open(self.config + ".log", "a")
        self.process = subprocess.Popen([self.exe, "--config", self.config] + self.arguments,
                                        stderr=self.log)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=20)
        self.log.close()


def rows(driver):
    return driver.execute_script(
        "return [...document.querySelectorAll('tr[data-module]')].map(r => ({"
        "name: r.dataset.module, status: r.dataset.status, reason: r.dataset.reason || '',"
        "group: r.parentNode.dataset.group, hidden: r.hidden,"
        "first: r.parentNode.querySelector('tr[data-module]') === r}))")


def by_name(driver):
    return {r["name"]: r for r in rows(driver)}


def all_online(driver):
    found = by_name(driver)
    return sorted(found) == sorted(NAMES) and all(r["status"] == "online" for r in found.values())


def console_errors(driver):
    return [e for e in driver.get_log("browser") if e.get("level") == "SEVERE"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gateway", required=True)
    parser.add_argument("--sim", required=True)
    args = parser.parse_args()
    chromium = os.environ.get("BRIMAL_CHROMIUM") or shutil.which("chromium")
    driver_exe = os.environ.get("BRIMAL_CHROMEDRIVER") or shutil.which("chromedriver")
    if not chromium or not driver_exe or not shutil.which("mosquitto"):
        print("skipped: chromium, chromedriver or mosquitto is missing (scripts/bootstrap)")
        return SKIP

    work = tempfile.mkdtemp(prefix="brimal-page-")
    started = []
    driver = None
    try:
        broker_port = free_port()
        with open(os.path.join(work, "mosquitto.conf"), "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n" % broker_port)
        broker = subprocess.Popen(["mosquitto", "-c", os.path.join(work, "mosquitto.conf")],
                                  stderr=subprocess.DEVNULL)
        started.append(broker)
        many = Sim(args.sim, len(NAMES) - 1)
        started.append(many.process)
        one = Sim(args.sim, 1)
        started.append(one.process)
        ports = iter(many.ports)
        modules = [{"name": n, "host": "127.0.0.1",
                    "port": one.ports[0] if n == STOPPED else next(ports)} for n in NAMES]
        http_port = free_port()
        config = os.path.join(work, "gw.json")
        with open(config, "w") as f:
            json.dump({"broker": {"host": "127.0.0.1", "port": broker_port, "client_id": "gw1",
                                  "prefix": "plant"},
                       "heartbeat_ms": 300, "reply_timeout_ms": 250,
                       "http": {"listen": "127.0.0.1:%d" % http_port},
                       "modules": modules}, f)
        gateway = Gateway(args.gateway, config)
        started.append(gateway.process)
        base = "http://127.0.0.1:%d/" % http_port
        wait_for("the gateway's endpoint", lambda: listening(http_port), 10)

        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        for a in ["--headless=new", "--disable-gpu", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--no-first-run",
                  "--disable-quic", "--disable-dev-shm-usage",
                  "--user-data-dir=" + os.path.join(work, "profile")]:
            options.add_argument(a)
        # Chromium's sandbox cannot start as root; a user's run keeps it.
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        driver = webdriver.Chrome(service=Service(executable_path=driver_exe), options=options)
        driver.get(base)
        driver.execute_script("window.brimalLoaded = true")

        # Every row, online, in the group of its first segment.
        wait_for("20 rows online", lambda: all_online(driver), 20)
        for r in rows(driver):
            assert r["group"] == r["name"].split("/")[0], r
        groups = driver.execute_script(
            "return [...document.querySelectorAll('tbody[data-group]')].map(b => b.dataset.group)")
        assert sorted(groups) == sorted({n.split("/")[0] for n in NAMES}), groups
        line = driver.find_element(By.ID, "gateway").text
        assert "20 of 20 modules online" in line and "127.0.0.1:%d" % broker_port in line, line

        # The filter.
        box = driver.find_element(By.ID, "filter")
        box.send_keys("hall-2")
        wait_for("only hall-2 shown", lambda: sorted(
            r["name"] for r in rows(driver) if not r["hidden"]) == [
                n for n in sorted(NAMES) if n.startswith("hall-2/")], 5)
        box.clear()  # which fires no input event
        driver.execute_script("document.getElementById('filter').dispatchEvent(new Event('input'))")
        wait_for("every row shown again", lambda: not any(r["hidden"] for r in rows(driver)), 5)

        # A simulator stops: its row is offline, with a reason, and first of
        # its group, whose group comes first; no reload.
        one_port = one.ports[0]
        one.stop()
        wait_for("the stopped module offline, first of its group", lambda: (
            lambda r: r if r["status"] == "offline" and r["reason"] and r["first"] else None)(
                by_name(driver)[STOPPED]), 5)
        first_group = driver.execute_script(
            "return document.querySelector('tbody[data-group]').dataset.group")
        assert first_group == "hall-2", first_group
        assert all(r["status"] == "online" for n, r in by_name(driver).items() if n != STOPPED)

        # Started again on its port: online.
        one = Sim(args.sim, 1, one_port)
        started.append(one.process)
        wait_for("the module online again", lambda: all_online(driver), 20)

        assert driver.execute_script("return window.brimalLoaded === true"), "the page reloaded"
        errors = console_errors(driver)
        assert not errors, errors
        # The page and every request it made stayed on the gateway's address.
        urls = driver.execute_script(
            "return [location.href].concat(performance.getEntriesByType('resource')"
            ".map(e => e.name))")
        assert urls and all(u.startswith(base) for u in urls), urls

        # The gateway restarts: the page finds it again by itself.
        gateway.stop()
        wait_for("the page noticing", lambda: driver.find_element(By.ID, "link").get_attribute(
            "data-state") == "lost", 10)
        gateway.start()
        started.append(gateway.process)
        wait_for("the page live again", lambda: driver.find_element(By.ID, "link").get_attribute(
            "data-state") == "live", 20)
        wait_for("20 rows online again", lambda: all_online(driver), 20)
        assert driver.execute_script("return window.brimalLoaded === true"), "the page reloaded"
        # While the gateway was away, only the stream's attempts failed.
        errors = [e for e in console_errors(driver) if "/events" not in e.get("message", "")]
        assert not errors, errors

        # A fleet of two shards on the same modules: each page lists the
        # other with its counts and a link, so that one page leads to all.
        shard_ports = [free_port(), free_port()]
        shards = []
        for k in (1, 2):
            shard_config = os.path.join(work, "fleet-%d.json" % k)
            with open(shard_config, "w") as f:
                json.dump({"broker": {"host": "127.0.0.1", "port": broker_port,
                                      "client_id": "fleet", "prefix": "fleet"},
                           "heartbeat_ms": 300, "reply_timeout_ms": 250,
                           "http": {"listen": "127.0.0.1:%d" % shard_ports[k - 1]},
                           "modules": modules}, f)
            shard = Gateway(args.gateway, shard_config, ["--shard", "%d/2" % k])
            started.append(shard.process)
            shards.append(shard)
        for port in shard_ports:
            wait_for("a shard's endpoint", lambda: listening(port), 10)
        first = "http://127.0.0.1:%d/" % shard_ports[0]
        second = "http://127.0.0.1:%d/" % shard_ports[1]
        driver.get(first)
        link = wait_for("shard 2 listed with a link", lambda: driver.execute_script(
            "const li = document.querySelector('#fleet li[data-shard=\"2\"]');"
            "const a = li && li.querySelector('a');"
            "return a && li.dataset.status === 'online' && / online$/.test(li.textContent)"
            " ? a.href : null"), 15)
        assert link == second, link
        wait_for("shard 1's rows online", lambda: rows(driver) and all(
            r["status"] == "online" for r in rows(driver)), 15)
        here = {r["name"] for r in rows(driver)}
        driver.find_element(By.CSS_SELECTOR, '#fleet li[data-shard="2"] a').click()
        wait_for("shard 2's page", lambda: driver.current_url == second, 10)
        wait_for("shard 2's rows online", lambda: rows(driver) and all(
            r["status"] == "online" for r in rows(driver)), 15)
        there = {r["name"] for r in rows(driver)}
        assert here | there == set(NAMES) and not here & there, (here, there)
        back = driver.execute_script(
            "const a = document.querySelector('#fleet li[data-shard=\"1\"] a');"
            "return a ? a.href : null")
        assert back == first, back
        errors = console_errors(driver)
        assert not errors, errors
        print("status page: 20 rows live; offline and online again without a reload; "
              "found the gateway again after its restart; two shards lead to each other")
        return 0
    finally:
        if driver:
            driver.quit()
        for p in reversed(started):
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
