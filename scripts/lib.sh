# Shared by the scripts: build folders and the loopback-only network namespace.
# shellcheck shell=bash

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

# configure_and_build DIR [cmake options...]
configure_and_build() {
    local dir=$1
    shift
    cmake -S "$root" -B "$root/$dir" -DBRIMAL_WERROR=ON "$@" >/dev/null
    cmake --build "$root/$dir" -j"$jobs"
}

# in_netns CMD...: runs CMD in a fresh network namespace that has nothing but
# loopback, so nothing it starts can reach any other address.
in_netns() {
    local userns=()
    [ "$(id -u)" -eq 0 ] || userns=(-r)
    unshare "${userns[@]}" -n -- bash -c 'ip link set lo up && exec "$@"' in_netns "$@"
}
