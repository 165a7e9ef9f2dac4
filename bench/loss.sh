#!/usr/bin/env bash
# Loss benchmark: our receiver and a Chromium receiver take turns on the browser agent's picture
# (headless Chromium, H.264 1280x720@30) while a share of every UDP packet is dropped both ways,
# inside a network namespace that has only loopback. Figures, not a test.
#
#   bench/loss.sh [--losses 5,10,20] [--seconds 20] [--settle 2] [--receivers ours,chromium]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${KORVALEN_BUILD_DIR:-$root/build}"
if [ -z "${KORVALEN_BENCH_NETNS:-}" ]; then
  "$here/setup.sh"
  [ -x "$build/bench/loss_bench" ] || ninja -C "$build" bench/loss_bench >/dev/null
  command -v nft >/dev/null || { echo "loss.sh: needs nft (apt-get install nftables)" >&2; exit 2; }
  [ "$(id -u)" -eq 0 ] || { echo "loss.sh: run as root (the packet filter of a namespace of its own)" >&2; exit 2; }
  exec unshare --net env KORVALEN_BENCH_NETNS=1 bash -c 'ip link set lo up && exec "$@"' bash "$0" "$@"
fi
cd "$root"
exec "$build/bench/loss_bench" "$@" 2> >(grep -v '^\[testbed\|XDG_RUNTIME_DIR' >&2) | grep -v '^\[KorvalenLatency\]'
