#!/usr/bin/env python3
"""An AT-SPI client beside bench_flood page: it finds the window, listens to
its text changes as a screen reader would, and changes the page through the
tab's action every 150 ms while the flood lasts, timing each request.

    atspi_page.py START_MS   (START_MS: when the window's flood begins)
"""
import sys
import time
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

warnings.simplefilter("ignore", DeprecationWarning)
start_ms = int(sys.argv[1]) if len(sys.argv) > 1 else 4000
Atspi.init()


def find(node, role, names, found):
    try:
        if node.get_role() == role and node.get_name() in names:
            action = node.get_action_iface()
            if action is not None:
                found[node.get_name()] = action
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None:
                find(child, role, names, found)
    except GLib.Error:
        pass
    return found


app = None
seen = time.monotonic()
while app is None and time.monotonic() - seen < 20:
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        a = desktop.get_child_at_index(i)
        if a is not None and a.get_name().startswith("bench_flood"):
            app = a
    if app is None:
        time.sleep(0.1)
if app is None:
    sys.exit("no bench_flood on the AT-SPI bus")
tabs = find(app, Atspi.Role.PAGE_TAB, ("Основные", "Brimal1"), {})
if len(tabs) != 2:
    sys.exit("page tabs with an action not found: %s" % sorted(tabs))

events = [0, 0]  # text-changed events, their characters


def on_text(event):
    events[0] += 1
    text = event.any_data if isinstance(event.any_data, str) else ""
    events[1] += len(text)


listener = Atspi.EventListener.new(on_text)
listener.register("object:text-changed")

timings = []
order = ["Brimal1", "Основные"]


def change_page():
    tab = tabs[order[len(timings) % 2]]
    t = time.monotonic()
    try:
        tab.do_action(0)
    except GLib.Error:
        Atspi.event_quit()
        return False
    timings.append((time.monotonic() - t) * 1000)
    if len(timings) >= 20:
        Atspi.event_quit()
        return False
    return True


def begin():
    GLib.timeout_add(150, change_page)
    return False


# The flood begins START_MS after the window started; start just after it.
GLib.timeout_add(max(0, start_ms - int((time.monotonic() - seen) * 1000)) + 100, begin)
Atspi.event_main()
timings.sort()
if timings:
    print("AT-SPI page changes: %d, median %.1f ms, slowest %.1f ms; text-changed events "
          "heard: %d, %d characters"
          % (len(timings), timings[len(timings) // 2], timings[-1], events[0], events[1]))
else:
    # The flood was over before the first change was due.
    print("AT-SPI page changes: none during the flood; text-changed events heard: %d, "
          "%d characters" % (events[0], events[1]))
