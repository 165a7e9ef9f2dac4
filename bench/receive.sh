#!/usr/bin/env bash
# Receive benchmark of the WebRTC layer: a GStreamer webrtcbin + x264 sender (bench/sender.py)
# streams H.264 at 1280x720@60 and 1920x1080@60 over loopback to bench/latency_bench, which
# negotiates like a session; this prints the receive-side figures of each run. Each run is the first
# session of a fresh receiver process, followed by a short second session in the same process (its
# offer -> first frame is the "later session" figure). Prints, asserts nothing.
#
#   bench/receive.sh [--seconds 20] [--configs 720p60,1080p60] [--build DIR]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
seconds=20
configs="720p60,1080p60"
build="${KORVALEN_BUILD_DIR:-$root/build}"
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --configs) configs="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

# Peer connections only inside a namespace that has nothing but loopback.
if [ "$(ip -o link | wc -l)" -ne 1 ] && [ -z "${KORVALEN_IN_NETNS:-}" ]; then
  exec unshare --net env KORVALEN_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" \
    --seconds "$seconds" --configs "$configs" --build "$build"
fi

work="$(mktemp -d)"
sender_pid=""
cleanup() { [ -n "$sender_pid" ] && kill "$sender_pid" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

for config in ${configs//,/ }; do
  case "$config" in
    720p*) w=1280; h=720 ;;
    1080p*) w=1920; h=1080 ;;
    *) echo "unknown config $config" >&2; continue ;;
  esac
  fps="${config#*p}"
  /usr/bin/python3 "$here/sender.py" --port 0 --width "$w" --height "$h" --fps "$fps" \
    --duration "$seconds" --sessions 2 --later-duration 3 --ready-file "$work/ready" > "$work/sender.log" 2>&1 &
  sender_pid=$!
  for _ in $(seq 100); do [ -s "$work/ready" ] && break; sleep 0.1; done
  port="$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$work/ready")"
  "$build/bench/latency_bench" "ws://127.0.0.1:$port/" --timeout $((seconds + 90)) --sessions 2 > "$work/result.json" 2> "$work/receiver.log" || true
  wait "$sender_pid" 2>/dev/null || true
  sender_pid=""
  rm -f "$work/ready"
  /usr/bin/python3 - "$config" "$work/result.json" <<'PY'
import json, sys
config, path = sys.argv[1], sys.argv[2]
try:
    runs = [json.loads(line) for line in open(path) if line.strip()]
except (OSError, ValueError):
    runs = []
if not runs:
    print(f"{config}: no result"); sys.exit(0)
r = runs[0]
later = runs[1] if len(runs) > 1 else {}
s = r.get("stats", {})
lat = sorted(x / 1000 for x in r.get("latency_us", []))
view = sorted(r.get("last_packet_to_view_ms", []))
def pct(p, values=lat):
    return values[min(len(values) - 1, int(p / 100 * len(values)))] if values else float("nan")
def f(v, fmt="{:.2f}"):
    return "-" if v is None else fmt.format(v)
secs = s.get("stream_seconds") or 0
print(f"{config} ({r.get('width')}x{r.get('height')}, {f(secs, '{:.1f}')} s, decoder {s.get('decoder')}):")
print(f"  frames received {s.get('frames_received', 0):.0f}, decoded {s.get('frames_decoded', 0):.0f}"
      f" ({f(s.get('frames_decoded', 0) / secs if secs else None, '{:.1f}')} fps), dropped {s.get('frames_dropped', 0):.0f},"
      f" PLI {s.get('pli_count', 0):.0f}, NACK {s.get('nack_count', 0):.0f}, lost {s.get('packets_lost', 0):.0f}")
print(f"  jitter buffer {f(s.get('jitter_buffer_ms_per_frame'))} ms/frame, decode {f(s.get('decode_ms_per_frame'))} ms/frame")
print(f"  paint on the sender -> view: p50 {pct(50):.1f} ms, p95 {pct(95):.1f} ms, p99 {pct(99):.1f} ms ({len(lat)} frames)")
print(f"  last packet -> view: p50 {pct(50, view):.2f} ms, p95 {pct(95, view):.2f} ms, p99 {pct(99, view):.2f} ms ({len(view)} frames)")
print(f"  CPU {f(r.get('cpu_s_per_min'))} s/min, peak RSS {f(r.get('peak_rss_mb'), '{:.0f}')} MB")
print(f"  offer -> first frame: first session of the process {f(r.get('first_frame_ms'), '{:.0f}')} ms,"
      f" a later session {f(later.get('first_frame_ms'), '{:.0f}')} ms")
for run in runs:
    if run.get("errors") or run.get("fatal"):
        print(f"  session {run.get('session')} errors:", run.get("errors") or run.get("fatal"))
PY
done
