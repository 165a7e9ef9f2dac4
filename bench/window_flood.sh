#!/usr/bin/env bash
# The real Korvalen window (Xvfb + openbox) in a session with the test agent while the agent turns
# hostile: for each flood a fresh program connects, shows the picture, and then bench/window_probe
# watches it from outside for CALM seconds, the flood's FLOOD seconds and AFTER seconds: how late
# the UI thread answers the window manager's ping (every 20 ms), how long a key typed into the
# window (every 100 ms) takes to reach the agent, and the program's resident memory and threads.
# One row per flood, and one for a session without any:
#   bench/window_flood.sh [flood ...]       (as root; moves itself into a loopback-only namespace)
#   bench/window_flood.sh none rr pli       only these
#   scripts/debian13.sh --run bash bench/window_flood.sh     the same in the Debian 13 root
#       (with KORVALEN_BINARY_DIR=build-debian13)
# Figures only: the exit code says whether a run broke, not whether it was fast. A key's time
# ends at the agent's log of it, so it includes the agent's own loop, which is busy sending the
# flood.
set -euo pipefail
SRC=${KORVALEN_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
BUILD=${KORVALEN_BINARY_DIR:-$SRC/build}
export KORVALEN_SOURCE_DIR=$SRC KORVALEN_BINARY_DIR=$BUILD
CALM=${WINDOW_FLOOD_CALM:-3}
FLOOD=${WINDOW_FLOOD_SECONDS:-5}
AFTER=${WINDOW_FLOOD_AFTER:-4}

if [ -z "${KORVALEN_IN_NETNS:-}" ]; then
  NS=(unshare --net)
  [ "$(id -u)" -eq 0 ] || NS=(unshare --map-root-user --net)
  exec env KORVALEN_IN_NETNS=1 "${NS[@]}" bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
[ -x "$BUILD/bench/window_probe" ] || { echo "no $BUILD/bench/window_probe: build first" >&2; exit 2; }

source "$SRC/bench/window_session.sh"

# name → the agent's endpoint and what it is asked (tests/support/hostile_media.py, hostile_agent.py).
declare -A ENDPOINT BODY
flood() { ENDPOINT[$1]=$2; BODY[$1]=$3; }
flood none            ""                    ""
flood garbage-h264    /test/agent/media     "{\"kind\":\"h264-garbage\",\"rate\":300,\"seconds\":$FLOOD}"
flood subset-sps      /test/agent/media     "{\"kind\":\"h264-subset-sps\",\"rate\":300,\"seconds\":$FLOOD}"
flood new-ssrcs       /test/agent/media     "{\"kind\":\"new-ssrcs\",\"rate\":3000,\"seconds\":$FLOOD}"
flood garbage-srtp    /test/agent/media     "{\"kind\":\"garbage-srtp\",\"rate\":5000,\"seconds\":$FLOOD}"
flood rr              /test/agent/hostile   "{\"act\":\"rtcp\",\"kind\":\"rr\",\"rate\":5000,\"seconds\":$FLOOD}"
flood pli             /test/agent/hostile   "{\"act\":\"rtcp\",\"kind\":\"pli\",\"rate\":10000,\"seconds\":$FLOOD,\"new_ssrc\":false}"
flood control-junk    /test/agent/hostile   "{\"act\":\"junk\",\"rate\":1000,\"seconds\":$FLOOD}"
ORDER=(none garbage-h264 subset-sps new-ssrcs garbage-srtp rr pli control-junk)
[ $# -gt 0 ] && ORDER=("$@")

echo "Korvalen $BUILD/src/host/Korvalen; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "calm ${CALM} s, flood ${FLOOD} s, after ${AFTER} s; UI late = the window's ping round trip, ms;" \
     "key = typed into the window -> the agent's log, ms"
printf '%-13s %-24s %-24s %-24s %-26s %-22s %-17s %s\n' flood "UI late calm p50/p95/max" "during" "after" \
       "key during p50/p95/max" "key after p50/p95/lost" "RSS MB calm/peak/end" "threads calm/peak"
status=0
for name in "${ORDER[@]}"; do
  [ -n "${ENDPOINT[$name]+x}" ] || fail "unknown flood $name (one of ${!ENDPOINT[*]})"
  before=$(log_size)
  start_korvalen
  fill_connect_screen
  xdotool key Return
  wait_for_picture
  wait_log '"t":"video_config"' "$before" 15 || fail "$name: the control channel did not open"
  sleep 2
  from=$(log_size)
  "$BUILD/bench/window_probe" "$wid" "$korvalen_pid" $((CALM + FLOOD + AFTER)) >"$work/$name.probe" &
  probe=$!
  sleep "$CALM"
  flood_at=$(date +%s.%N)
  if [ -n "${ENDPOINT[$name]}" ]; then
    curl -s -X POST -H 'Content-Type: application/json' -d "${BODY[$name]}" "$server${ENDPOINT[$name]}" >"$work/$name.act"
    grep -q '"ok": *true' "$work/$name.act" || { echo "$name: the agent refused: $(cat "$work/$name.act")" >&2; status=1; }
  fi
  wait "$probe" || status=1
  alive=yes
  kill -0 "$korvalen_pid" 2>/dev/null || { alive=no; status=1; }
  agent_log "$from" timed >"$work/$name.log"
  /usr/bin/python3 - "$name" "$work/$name.probe" "$work/$name.log" "$flood_at" "$FLOOD" "$alive" <<'PY'
import json, sys
name, probe_path, log_path, flood_at, flood_s, alive = sys.argv[1:]
start = float(flood_at) * 1000
end = start + float(flood_s) * 1000
records = [json.loads(line) for line in open(probe_path) if line.strip()]
stop = max((r.get("at", r.get("ping", 0)) for r in records), default=0)

def phase(t):
    return "calm" if t < start else "during" if t < end else "after"

def pct(values, p):
    if not values:
        return None
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]

def fmt(*values):
    return "/".join("-" if v is None else f"{v:.0f}" if v >= 10 else f"{v:.1f}" for v in values)

# A ping never answered counts as late by the time left to the end (pings of the last second
# left out: their answers may have been on the way).
late = {"calm": [], "during": [], "after": []}
for r in records:
    if "ping" in r:
        rtt = r["rtt"] if r["rtt"] is not None else (stop - r["ping"] if stop - r["ping"] > 1000 else None)
        if rtt is not None:
            late[phase(r["ping"])].append(rtt)
# Each key to its arrival: the latest unmatched press of that letter before it.
sent = [(r["at"], r["key"]) for r in records if "key" in r]
arrivals = []
for line in open(log_path):
    ts, _, text = line.partition(" ")
    try:
        m = json.loads(text)
    except ValueError:
        continue
    if isinstance(m, dict) and m.get("t") == "key" and m.get("down") is True:
        arrivals.append((float(ts) * 1000, m.get("code")))
matched = {}
for at, code in arrivals:
    for i in range(len(sent) - 1, -1, -1):
        if sent[i][1] == code and sent[i][0] <= at and i not in matched:
            matched[i] = at - sent[i][0]
            break
keys = {"calm": [], "during": [], "after": []}
lost = {"calm": 0, "during": 0, "after": 0}
for i, (at, _) in enumerate(sent):
    if at > stop - 1000:
        continue  # may still have been on the way
    if i in matched:
        keys[phase(at)].append(matched[i])
    else:
        lost[phase(at)] += 1
mem = [r for r in records if "rss_kb" in r and r["rss_kb"] > 0]
calm_mem = [r for r in mem if r["at"] < start] or mem[:1]
rss = lambda rs: [r["rss_kb"] / 1024 for r in rs]
row = [
    fmt(pct(late["calm"], 50), pct(late["calm"], 95), max(late["calm"], default=None)),
    fmt(pct(late["during"], 50), pct(late["during"], 95), max(late["during"], default=None)),
    fmt(pct(late["after"], 50), pct(late["after"], 95), max(late["after"], default=None)),
    fmt(pct(keys["during"], 50), pct(keys["during"], 95), max(keys["during"], default=None))
    + (f" ({lost['during']} lost)" if lost["during"] else ""),
    fmt(pct(keys["after"], 50), pct(keys["after"], 95)) + f"/{lost['after']}",
    fmt(max(rss(calm_mem), default=None), max(rss(mem), default=None), rss(mem)[-1] if mem else None),
    fmt(max((r["threads"] for r in calm_mem), default=None), max((r["threads"] for r in mem), default=None)),
]
print(f"{name:<13} {row[0]:<24} {row[1]:<24} {row[2]:<24} {row[3]:<26} {row[4]:<22} {row[5]:<17} {row[6]}"
      + ("" if alive == "yes" else "  PROGRAM ENDED"))
PY
  kill "$korvalen_pid" 2>/dev/null || true
  wait "$korvalen_pid" 2>/dev/null || true
  sleep 1
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $status
