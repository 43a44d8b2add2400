#!/bin/bash
# bench_flood page with accessibility on, as for a screen-reader user: a
# session bus, an AT-SPI bus, QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 and an AT-SPI
# client (atspi_page.py) that listens to text changes and changes the page
# through the tab's action during the flood. Run it inside in_netns_xvfb:
#   source scripts/lib.sh; in_netns_xvfb bench/bench_atspi.sh build/bench/bench_flood
set -eu
flood=$1
here=$(cd "$(dirname "$0")" && pwd)
eval "$(dbus-launch --sh-syntax)"
/usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
sleep 1
start_ms=4000
QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 BENCH_FLOOD_START_MS=$start_ms "$flood" page --no-tools &
flood_pid=$!
# Debian's python3-gi and gir1.2-atspi-2.0, whatever python3 comes first on PATH.
PYTHONPATH=/usr/lib/python3/dist-packages /usr/bin/python3 "$here/atspi_page.py" $start_ms || true
wait $flood_pid
