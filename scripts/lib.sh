# Shared by the scripts: build folders and the loopback-only network namespace.
# shellcheck shell=bash

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

# configure_and_build DIR [cmake options...] [-- targets...]
configure_and_build() {
    local dir=$1 options=() targets=()
    shift
    while [ $# -gt 0 ] && [ "$1" != -- ]; do options+=("$1"); shift; done
    [ $# -gt 0 ] && shift && targets=(--target "$@")
    cmake -S "$root" -B "$root/$dir" "${options[@]}" >/dev/null
    cmake --build "$root/$dir" -j"$jobs" "${targets[@]}"
}

# in_netns CMD...: runs CMD in a fresh network namespace that has nothing but
# loopback, so nothing it starts can reach any other address.
in_netns() {
    local userns=()
    [ "$(id -u)" -eq 0 ] || userns=(-r)
    unshare "${userns[@]}" -n -- bash -c 'ip link set lo up && exec "$@"' in_netns "$@"
}

# in_netns_xvfb CMD...: like in_netns, with a private X server (Xvfb, which the
# caller makes sure of) as DISPLAY; a pid namespace of its own ends every
# helper with the run.
in_netns_xvfb() {
    local userns=()
    [ "$(id -u)" -eq 0 ] || userns=(-r)
    unshare "${userns[@]}" -n -p -f --mount-proc -- bash -c '
        set -e
        ip link set lo up
        display=$(mktemp)
        Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$display" >/dev/null 2>&1 &
        for _ in $(seq 100); do [ -s "$display" ] && break; sleep 0.1; done
        export DISPLAY=:$(cat "$display") QT_QPA_PLATFORM=xcb
        rm -f "$display"
        exec "$@"' in_netns_xvfb "$@"
}

# ensure_packages PKG...: installs those of the Debian packages that are
# missing (apt-get update only then; sudo when not root); quiet otherwise.
ensure_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing ${missing[*]}" >&2
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    # tshark asks whether non-root users may capture; the answer (no) is
    # given here, so that the installation never stops to ask.
    echo "wireshark-common wireshark-common/install-setuid boolean false" |
        "${sudo[@]}" debconf-set-selections
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
