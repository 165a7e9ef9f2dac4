#!/usr/bin/env bash
# The self-test mode of the real program, headless, against the test server and agent: a good run,
# a refused session and a run without audio; exit codes, the result file and its console line,
# what the agent received, and that the password shows up nowhere.
set -euo pipefail

# Peer connections only inside a namespace that has nothing but loopback.
if [ "$(ip -o link | wc -l)" -ne 1 ] && [ -z "${KORVALEN_IN_NETNS:-}" ]; then
  NS=(unshare --net)
  [ "$(id -u)" -eq 0 ] || NS=(unshare --map-root-user --net)
  exec "${NS[@]}" env KORVALEN_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

SRC=${KORVALEN_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
BIN=${KORVALEN_BINARY_DIR:-$SRC/build}/src/host/Korvalen
PY=/usr/bin/python3
CODE=314159265
PASSWORD=271828
FPS=30
WORK=$(mktemp -d)
SERVER_PID=
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; echo "--- server stderr:" >&2; tail -20 "$WORK/server.err" >&2 || true; exit 1; }

"$PY" "$SRC/tools/testbed.py" --port 0 --code "$CODE" --password "$PASSWORD" \
  --width 640 --height 360 --fps "$FPS" --ready-file "$WORK/ready.json" \
  >"$WORK/server.out" 2>"$WORK/server.err" &
SERVER_PID=$!
for _ in $(seq 150); do [ -s "$WORK/ready.json" ] && break; sleep 0.1; done
[ -s "$WORK/ready.json" ] || fail "no ready file"
SERVER=$(jq -r .server "$WORK/ready.json")

# One self-test run in its own temporary folder: sets RC, OUT (stdout) and RESULT (the file).
run_selftest() {
  local name=$1; shift
  local tmp="$WORK/$name"
  mkdir -p "$tmp"
  RC=0
  env -u KORVALEN_TEST_AUDIO KORVALEN_SELFTEST=1 QT_QPA_PLATFORM=offscreen TMPDIR="$tmp" HOME="$tmp/home" \
    KORVALEN_TEST_SERVER="$SERVER" KORVALEN_TEST_CODE="$CODE" "$@" \
    timeout 120 "$BIN" >"$tmp/stdout" 2>"$tmp/stderr" || RC=$?
  OUT="$tmp/stdout"
  RESULT="$tmp/korvalen-selftest.json"
  [ "$RC" != 124 ] || fail "$name: the process did not end by itself"
  [ -f "$RESULT" ] || fail "$name: no result file (exit $RC): $(tail -5 "$tmp/stderr")"
  # The console line is the file's object in compact form, and the file has no final line feed.
  [ "$(grep -c '^SELFTEST ' "$OUT")" = 1 ] || fail "$name: not exactly one SELFTEST line"
  [ "$(grep '^SELFTEST ' "$OUT" | sed 's/^SELFTEST //')" = "$(jq -c . "$RESULT")" ] || fail "$name: console line differs from the file"
  [ "$(tail -c 1 "$RESULT" | od -An -c | tr -d ' ')" = "}" ] || fail "$name: result file ends with a line feed"
  [ "$(sed -n 2p "$RESULT")" = '  "code": "'"$CODE"'",' ] || fail "$name: result file not indented by two"
  ! grep -q "$PASSWORD" "$OUT" "$RESULT" || fail "$name: the password appears in the output"
  [ ! -e "$tmp/home/Library" ] || fail "$name: the self-test wrote a latency log"
}
check() { jq -e "$1" "$RESULT" >/dev/null || fail "result does not satisfy $1: $(jq -c . "$RESULT")"; }

# A good run.
run_selftest good KORVALEN_TEST_PASSWORD="$PASSWORD"
[ "$RC" = 0 ] || fail "good run exited $RC: $(jq -c . "$RESULT")"
check '.ok == true and .connected == true and .control_open == true and .ontrack == true'
check '[keys_unsorted[]] | .[0:6] == ["code","server","session_id","audio_transceiver","audio_mode","offer_has_video"]'
check '.server == "'"$SERVER"'" and .audio_mode == "inactive" and .audio_transceiver == true'
check '.offer_has_video == true and .offer_has_audio == true'
check '.pc_state == "RTCPeerConnectionState.RTCPeerConnectionStateConnected"'
check '.ice_state | startswith("RTCIceConnectionState.RTCIceConnectionState")'
check '.video_width == 640 and .video_height == 360'
check '.signal_counts.answer == 1 and .local_candidates >= 1 and (.candidate_sample | length) == ([.local_candidates, 20] | min)'
check '.stats.framesDecoded > 0 and .stats.codec == "video/H264"'
check '.stats_delta.window_seconds >= 3 and .stats_delta.fps_measured > '"$FPS"' * 0.8 and .stats_delta.fps_measured < '"$FPS"' * 1.2'
check '.session_elapsed_ms >= .ready_ms + 9000'
check '.sent_mouse_move == true and (has("error") | not) and (has("stats_error") | not)'
check '[keys_unsorted[]] | index("ok") < index("stats")'
LOG=$(curl -s "$SERVER/test/agent/log")
jq -e 'map(select(.channel == "control") | .message | tojson) |
  index("{\"t\":\"video_config\",\"preset\":\"balanced\",\"fps\":60,\"maxWidth\":2560,\"maxHeight\":1440,\"bitrate\":4000000,\"minBitrate\":1500000,\"maxBitrate\":6000000}") != null and
  index("{\"t\":\"m\",\"x\":0.5,\"y\":0.5}") != null' <<<"$LOG" >/dev/null || fail "agent log: $LOG"

# A refused session: nothing but the start members, the error and "ok".
run_selftest refused KORVALEN_TEST_PASSWORD=000000
[ "$RC" = 1 ] || fail "refused run exited $RC"
check '[keys_unsorted[]] == ["code","server","error","ok"] and .ok == false and .error == "设备码或临时密码错误"'

# No audio section without an audio transceiver.
run_selftest noaudio KORVALEN_TEST_PASSWORD="$PASSWORD" KORVALEN_TEST_AUDIO=0
[ "$RC" = 0 ] || fail "run without audio exited $RC: $(jq -c . "$RESULT")"
check '.audio_transceiver == false and .audio_mode == "0" and .offer_has_audio == false and .ok == true'

echo "selftest: ok"
