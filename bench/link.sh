#!/usr/bin/env bash
# Link benchmark: the browser agent's picture (headless Chromium, H.264 1280x720@30) over a narrow
# or long link, to our receiver (the application's video view in a real window on an Xvfb of the
# run's own) and to a Chromium receiver, taking turns. Figures, not a test.
#
#   bench/link.sh [--cases 2,4,8,drop,25+5,50+20,100+40] [--runs 3] [--seconds S] [--receivers ours,chromium]
#
# Two network namespaces of the run's own, the agent's (test server and agent) and the receivers'
# (this benchmark), with addresses in 10.201.77.0/24 and no route anywhere else; the signalling
# crosses between them through a Unix socket (socat), so only the session's UDP uses the link.
# - a rate R (Mbit/s) or "drop" (8, then 2, then 8, a third of the window each): one veth pair,
#   tbf on the agent's end (its outgoing packets, the session's UDP only: 70 ms of queue);
# - D+J: each veth end on a bridge of a third namespace, the bridges joined by two taps through
#   vde_switch and wirefilter -d D+J (D ms each way, J ms of uniform jitter).
# As root (namespaces, tc, taps). `bench/link.sh --shape RATE` is the benchmark's own call.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${KORVALEN_BUILD_DIR:-$root/build}"
net=10.201.77

if [ "${1:-}" = "--shape" ]; then
  exec ip netns exec "$KORVALEN_LINK_NS_AGENT" tc qdisc replace dev kvl0 root tbf rate "$2" burst 15k latency 70ms
fi

cases=2,4,8,drop,25+5,50+20,100+40
pass=()
while [ $# -gt 0 ]; do
  case "$1" in
    --cases) cases="$2"; shift 2 ;;
    --runs|--seconds|--receivers|--settle) pass+=("$1" "$2"); shift 2 ;;
    *) echo "link.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "link.sh: run as root (namespaces, tc, taps)" >&2; exit 2; }
"$here/setup.sh"
need=()
for tool in vde_switch:vde-switch wirefilter:vde-wirefilter socat:socat Xvfb:xvfb tc:iproute2 ping:iputils-ping; do
  command -v "${tool%%:*}" >/dev/null || need+=("${tool#*:}")
done
if [ ${#need[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
bench="${KORVALEN_LINK_BENCH:-$build/bench/link_bench}"  # another build's, to compare
[ -x "$bench" ] || ninja -C "$build" bench/link_bench >/dev/null

id=$$
A=kvl-agent-$id R=kvl-recv-$id M=kvl-mid-$id
export KORVALEN_LINK_NS_AGENT=$A
work="$(mktemp -d /tmp/korvalen-link.XXXXXX)"
pids=()
groups=()
teardown() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for g in "${groups[@]}"; do kill -- "-$g" 2>/dev/null || true; done
  sleep 0.5
  for ns in "$A" "$R" "$M"; do ip netns del "$ns" 2>/dev/null || true; done
  pids=() groups=()
}
trap 'teardown; rm -rf "$work"' EXIT

namespaces() {
  ip netns add "$A"
  ip netns add "$R"
  ip -n "$A" link set lo up
  ip -n "$R" link set lo up
}

# The agent's end kvl0 ($net.1) and the receivers' end kvl1 ($net.2), joined directly.
direct_link() {
  namespaces
  ip link add kvl0 netns "$A" type veth peer name kvl1 netns "$R"
  addresses
  "$0" --shape "$1"
}

# The same ends through vde_switch + wirefilter in namespace M.
delayed_link() {
  namespaces
  ip netns add "$M"
  ip -n "$M" link set lo up
  ip link add kvl0 netns "$A" type veth peer name kvpa netns "$M"
  ip link add kvl1 netns "$R" type veth peer name kvpr netns "$M"
  ip netns exec "$M" sh -e -c '
    ip tuntap add dev kvta mode tap; ip tuntap add dev kvtb mode tap
    ip link add kvba type bridge; ip link add kvbb type bridge
    for l in kvpa kvta; do ip link set $l master kvba; done
    for l in kvpr kvtb; do ip link set $l master kvbb; done
    for l in kvpa kvpr kvta kvtb kvba kvbb; do ip link set $l up; done'
  ip netns exec "$M" vde_switch --daemon --hub --tap kvta --sock "$work/switch" --pidfile "$work/switch.pid" \
    </dev/null >"$work/switch.log" 2>&1
  for _ in $(seq 50); do [ -s "$work/switch.pid" ] && break; sleep 0.1; done
  pids+=("$(cat "$work/switch.pid")")
  ip netns exec "$M" setsid sh -c "sleep infinity | wirefilter -v $work/switch:tap://kvtb -d $1" \
    </dev/null >"$work/wirefilter.log" 2>&1 &
  groups+=("$!")
  addresses
}

addresses() {
  ip -n "$A" addr add "$net.1/24" dev kvl0
  ip -n "$R" addr add "$net.2/24" dev kvl1
  ip -n "$A" link set kvl0 up
  ip -n "$R" link set kvl1 up
  # Static neighbours: nothing asks for an address on the way.
  ip -n "$A" neigh replace "$net.2" lladdr "$(ip -n "$R" -br link show kvl1 | awk '{print $3}')" dev kvl0
  ip -n "$R" neigh replace "$net.1" lladdr "$(ip -n "$A" -br link show kvl0 | awk '{print $3}')" dev kvl1
}

# The test server and the browser agent in A; their port reached from R through a Unix socket.
testbed() {
  rm -f "$work/ready.json"
  ip netns exec "$A" /usr/bin/python3 "$root/tools/testbed.py" --port 0 --ready-file "$work/ready.json" \
    --agent browser --fps 30 > "$work/testbed.log" 2>&1 &
  pids+=("$!")
  for _ in $(seq 300); do [ -s "$work/ready.json" ] && break; sleep 0.1; done
  [ -s "$work/ready.json" ] || { echo "link.sh: the testbed did not come up" >&2; tail "$work/testbed.log" >&2; return 1; }
  port=$(/usr/bin/python3 -c 'import json,sys,urllib.parse; print(urllib.parse.urlparse(json.load(open(sys.argv[1]))["server"]).port)' "$work/ready.json")
  ip netns exec "$A" socat UNIX-LISTEN:"$work/server.sock",fork TCP:127.0.0.1:"$port" </dev/null >/dev/null 2>&1 &
  pids+=("$!")
  ip netns exec "$R" socat TCP-LISTEN:"$port",bind=127.0.0.1,fork,reuseaddr UNIX-CONNECT:"$work/server.sock" \
    </dev/null >/dev/null 2>&1 &
  pids+=("$!")
  sleep 3  # the agent registers after the server is up
}

display() {
  rm -f "$work/.display"
  ip netns exec "$R" Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp 3>"$work/.display" >"$work/xvfb.log" 2>&1 &
  pids+=("$!")
  for _ in $(seq 100); do [ -s "$work/.display" ] && break; sleep 0.1; done
  [ -s "$work/.display" ] || { echo "link.sh: Xvfb did not start" >&2; return 1; }
}

echo "link benchmark, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
IFS=, read -ra list <<< "$cases"
for c in "${list[@]}"; do
  case "$c" in
    drop) direct_link 8mbit ;;
    [0-9]|[0-9][0-9]) direct_link "${c}mbit" ;;
    *+*) delayed_link "$c" ;;
    *) echo "link.sh: unknown case $c" >&2; exit 2 ;;
  esac
  testbed
  display
  echo "case $c: round trip across the link, idle: $(ip netns exec "$R" ping -q -c 10 -i 0.2 "$net.1" | tail -1)"
  (cd "$root" && ip netns exec "$R" env DISPLAY=":$(cat "$work/.display")" QT_QPA_PLATFORM=xcb \
      KORVALEN_LINK_IF=kvl1 KORVALEN_LINK_READY="$work/ready.json" KORVALEN_SOURCE_DIR="$root" \
      "$bench" --case "$c" "${pass[@]}" 2> >(grep -v '^\[testbed\|XDG_RUNTIME_DIR' >&2) \
      | grep -v '^\[KorvalenLatency\]') || echo "link.sh: case $c failed" >&2
  echo "load average $(cut -d' ' -f1-3 /proc/loadavg) after case $c"
  teardown
done
