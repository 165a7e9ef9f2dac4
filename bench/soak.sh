#!/usr/bin/env bash
# Soak: SOAK_CYCLES connect/disconnect cycles in one process (default 100), then one session of
# SOAK_MINUTES minutes (default 30; SOAK_MINUTES=2 for a quick run), each printing open files,
# threads and resident memory as it goes. Afterwards the long session's latency log (under a
# temporary HOME) is checked: one well-formed line per second, none lost, none torn.
#   bench/soak.sh            (as root; moves itself into a loopback-only network namespace)
# Figures only: the exit code says whether a run broke, not whether it was fast.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${KORVALEN_IN_NETNS:-}" ]; then
  NS=(unshare --net)
  [ "$(id -u)" -eq 0 ] || NS=(unshare --map-root-user --net)
  exec env KORVALEN_IN_NETNS=1 "${NS[@]}" bash -c 'ip link set lo up && exec bash "$0"' "$0"
fi
BUILD_DIR=${KORVALEN_BUILD_DIR:-build}
CYCLES=${SOAK_CYCLES:-100}
MINUTES=${SOAK_MINUTES:-30}
INTERVAL=${SOAK_INTERVAL:-60}
export KORVALEN_SOURCE_DIR=$PWD
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
status=0

if [ "$CYCLES" -gt 0 ]; then
  echo "== $CYCLES connect/disconnect cycles in one process"
  # The test server's and the engine's chatter goes to a file, shown only when a run breaks.
  env -u XDG_DATA_HOME HOME=$home/cycles "$BUILD_DIR/bench/session_cycles_bench" "$CYCLES" 2>"$home/cycles.err" |
    grep -v '^\[KorvalenLatency\]' || { status=1; tail -n 30 "$home/cycles.err"; }
fi

echo "== one session of $MINUTES minute(s), figures every $INTERVAL s"
mkdir -p "$home/long"
env -u XDG_DATA_HOME HOME=$home/long "$BUILD_DIR/bench/soak_bench" "$MINUTES" "$INTERVAL" >"$home/long.out" 2>"$home/long.err" ||
  { status=1; tail -n 30 "$home/long.err"; }
grep -v '^\[KorvalenLatency\]' "$home/long.out"
connected_ms=$(sed -n 's/^connected_ms //p' "$home/long.out")

echo "== latency log of the long session"
/usr/bin/python3 - "$home/long/.local/share/Korvalen/latency.jsonl" "${connected_ms:-0}" <<'PY' || status=1
import datetime, json, sys
path, connected_ms = sys.argv[1], int(sys.argv[2])
data = open(path, "rb").read()
lines = data.split(b"\n")
torn = 0 if data.endswith(b"\n") else 1
stamps, bad = [], 0
for raw in lines[:-1] if not torn else lines:
    try:
        record = json.loads(raw.decode("utf-8"))
        if not isinstance(record, dict) or list(record)[:2] != ["ts", "session"]:
            raise ValueError("members")
        stamps.append(datetime.datetime.strptime(record["ts"].replace("Z", ""), "%Y-%m-%dT%H:%M:%S.%f"))
    except Exception:
        bad += 1
gaps = [(b - a).total_seconds() for a, b in zip(stamps, stamps[1:])]
lost = sum(round(g) - 1 for g in gaps if g > 1.5)
expected = connected_ms // 1000
print(f"lines {len(stamps) + bad}, malformed {bad}, torn last line {torn}, "
      f"seconds connected {connected_ms / 1000:.1f} (about {expected} samples)")
if gaps:
    print(f"gap between lines: min {min(gaps):.3f} s, max {max(gaps):.3f} s; seconds without a line {lost}; "
          f"out of order {sum(1 for g in gaps if g <= 0)}")
ok = bad == 0 and torn == 0 and lost == 0 and abs(len(stamps) - expected) <= 2 and all(g > 0 for g in gaps)
print("latency log:", "ok" if ok else "NOT OK")
sys.exit(0 if ok else 1)
PY
exit $status
