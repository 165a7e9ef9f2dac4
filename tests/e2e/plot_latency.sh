#!/usr/bin/env bash
# The latency plot tool turns a log with two sessions (and a line that is not a record) into a PNG,
# and refuses a log without records.
set -euo pipefail
SRC=${KORVALEN_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/latency.jsonl" <<'LOG'
{"ts":"2025-03-04T05:06:07.089Z","session":"a","fps_reported":60.0,"jitter_buffer_ms":12.5,"decode_ms_per_frame":3.9,"rtt_ms":1,"inbound_video_reports":1}
{"ts":"2025-03-04T05:06:08.089123Z","session":"a","fps_reported":59.0,"jitter_buffer_ms":11.0,"decode_ms_per_frame":4.1,"rtt_ms":2,"inbound_video_reports":1}
not json
{"ts":"2025-03-04T05:07:00.000Z","session":"b","inbound_video_reports":0}
{"ts":"2025-03-04T05:07:01.000Z","session":"b","fps_reported":"30","rtt_ms":3,"inbound_video_reports":1}
LOG
/usr/bin/python3 "$SRC/tools/plot_latency.py" "$work/latency.jsonl" "$work/out.png"
[ "$(head -c 8 "$work/out.png" | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a" ] || { echo "not a PNG"; exit 1; }
echo "garbage" > "$work/empty.jsonl"
if /usr/bin/python3 "$SRC/tools/plot_latency.py" "$work/empty.jsonl" "$work/none.png" 2>/dev/null; then
  echo "a log without records must fail"; exit 1
fi
[ ! -e "$work/none.png" ]
echo "plot_latency: ok"
