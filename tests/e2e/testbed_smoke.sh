#!/usr/bin/env bash
# The test server and agent (tools/testbed.py) against the aiortc client (tools/testbed_client.py):
# REST refusals, H.264 preference, picture size, control log and clipboard, admin relays, the
# signalling drop, junk frames and a second offer, a killed client, a killed agent, the answer modes.
set -euo pipefail

source "$(dirname "$0")/../support/loopback_namespace.sh"

SRC=${KORVALEN_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
PY=/usr/bin/python3
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$WORK"/*.err; do echo "--- $f" >&2; cat "$f" >&2; done
  exit 1
}

# start_server NAME ARGS...: starts a server whose files are $WORK/NAME.*; sets SERVER_PID.
start_server() {
  local name=$1; shift
  "$PY" "$SRC/tools/testbed.py" --port 0 --width 640 --height 360 --fps 30 \
    --ready-file "$WORK/$name.ready" "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" &
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
}
wait_ready() {
  for _ in $(seq 150); do [ -s "$WORK/$1.ready" ] && return 0; sleep 0.1; done
  fail "$1: no ready file"
}
# The client prints its result as JSON; exit status 0 when every step worked.
CLIENT=("$PY" "$SRC/tools/testbed_client.py" --code 111222333 --password 246810)
expect() {  # expect JQ_EXPR JSON
  jq -e "$1" <<<"$2" >/dev/null || fail "not $1: $2"
}
post() { curl -s -H 'Content-Type: application/json' --data-binary "$2" "$S$1"; }
state() { curl -s "$S/test/state"; }
wait_state() {  # wait_state JQ_EXPR
  for _ in $(seq 100); do jq -e "$1" <<<"$(state)" >/dev/null 2>&1 && return 0; sleep 0.1; done
  fail "state never satisfied $1: $(state)"
}

# Two answer modes run beside the main server; the third is switched on at run time.
for mode in garbage bad-fingerprint; do
  start_server "$mode" --code 111222333 --password 246810 --agent-answer "$mode"
done
start_server main --code 111222333 --password 246810 --control-log "$WORK/control.jsonl"
MAIN_PID=$SERVER_PID
wait_ready main
S=$(jq -r .server "$WORK/main.ready")
AGENT_PID=$(jq -r .agent_pid "$WORK/main.ready")
expect ".server == \"$S\" and .code == \"111222333\" and .server_pid == $MAIN_PID" "$(cat "$WORK/main.ready")"
grep -qx "Korvalen test server: $S" "$WORK/main.out" || fail "banner"
grep -qx "device code: 111222333" "$WORK/main.out" || fail "device code line"
kill -0 "$AGENT_PID" || fail "agent not running"

# REST refusals: status and detail.
while IFS='|' read -r body want_status want_detail; do
  got=$(curl -s -o "$WORK/resp" -w '%{http_code}' -H 'Content-Type: application/json' \
        --data-binary "$body" "$S/api/sessions")
  [ "$got" = "$want_status" ] || fail "POST $body gave $got, wanted $want_status"
  [ -z "$want_detail" ] || [ "$(jq -r .detail "$WORK/resp")" = "$want_detail" ] \
    || fail "POST $body gave $(cat "$WORK/resp")"
done <<'CASES'
{"device_code":"111222333","password":"000000"}|403|设备码或临时密码错误
{"device_code":"999999999","password":"246810"}|404|设备不在线
{"device_code":"111222333"}|400|
not json|400|
["111222333","246810"]|400|
CASES

# Update check: the default answer, then one set at run time.
[ "$(curl -s "$S/api/update/check?platform=macos-x64&version=0.2.8" | jq -c .)" = \
  '{"current_version":"0.2.8","latest_version":"0.2.8","update_available":false}' ] || fail "update default"
post /test/update '{"status":500,"raw":"<html>"}' >/dev/null
[ "$(curl -s -o "$WORK/resp" -w '%{http_code}' "$S/api/update/check?platform=macos-x64&version=0.2.8")" = 500 ] \
  && [ "$(cat "$WORK/resp")" = "<html>" ] || fail "update set at run time"
expect '.update_checks[0].query == "platform=macos-x64&version=0.2.8"' "$(state)"

# Main session, held open while the admin endpoints talk to the client.
"${CLIENT[@]}" --server "$S" --frames 20 --send '{"t":"m","x":0.25,"y":0.75}' --clipboard-get \
  --hold 2 --timeout 15 >"$WORK/client.json" &
CLIENT_PID=$!
PIDS+=("$CLIENT_PID")
wait_state '.agent.channel_state == "open"'
post /test/agent/control '{"text":"{\"type\":\"clipboard\",\"text\":\"通道\"}"}' >/dev/null
post /test/agent/control '{"binary_b64":"AAE="}' >/dev/null
expect '.ok' "$(post /test/agent/signal '{"type":"clipboard","text":"信令"}')"
expect '.ok' "$(post /test/agent/clipboard '{"text":"新剪贴板"}')"
sleep 0.3
expect '.dropped | length == 1' "$(post /test/server/drop '{}')"
wait "$CLIENT_PID" || fail "client: $(cat "$WORK/client.json")"
R=$(cat "$WORK/client.json")
expect '.answer_video_codecs[0] == "H264"' "$R"
expect '.signals[0:3] == ["answer","agent_ready","clipboard"] and .signal_clipboard == "信令"' "$R"
expect '.frames == 20 and .sizes == [[640,360]]' "$R"
expect '.clipboard == "被控端剪贴板"' "$R"
expect '.control_received | index(["{\"type\":\"clipboard\",\"text\":\"通道\"}"]) != null' "$R"
expect '.control_received | index([{"binary":2}]) != null' "$R"
expect '.signalling_closed_ms != null and .pc_state == "connected"' "$R"   # the drop left the peer up
jq -e -s 'map(select(.channel == "control" and .binary == false and (.ts | type) == "number"))
  | map(.message) | index([{"t":"m","x":0.25,"y":0.75}]) != null and index([{"t":"clipboard_get"}]) != null' \
  "$WORK/control.jsonl" >/dev/null || fail "control log: $(cat "$WORK/control.jsonl")"
expect '.[0].message == {"t":"m","x":0.25,"y":0.75}' "$(curl -s "$S/test/agent/log")"
expect ".agent_pid == $AGENT_PID and .agent_online and .agent.codec == \"video/H264\"
  and .agent.frames_sent >= 20 and .agent.clipboard == \"新剪贴板\"" "$(state)"
grep -q 246810 "$WORK/main.err" && fail "password in the server log"

# A client that vanishes mid-session, then junk frames and two offers on one link.
"${CLIENT[@]}" --server "$S" --frames 0 --hold 30 >/dev/null &
CLIENT_PID=$!
PIDS+=("$CLIENT_PID")
wait_state '.agent.channel_state == "open" and (.sessions | length) == 2 and .sessions[1].client_connected'
kill -9 "$CLIENT_PID"; wait "$CLIENT_PID" 2>/dev/null || true
wait_state '.sessions[1].client_connected == false'
R=$("${CLIENT[@]}" --server "$S" --junk --offers 2 --frames 5 --timeout 10) || fail "junk and two offers: $R"
expect '.rounds == 2 and .signals == ["answer","agent_ready","answer","agent_ready"]' "$R"

# A killed agent takes the device off line; a restarted one serves again.
kill -9 "$AGENT_PID"
wait_state '.agent_online == false'
got=$(curl -s -o "$WORK/resp" -w '%{http_code}' -H 'Content-Type: application/json' \
      --data-binary '{"device_code":"111222333","password":"246810"}' "$S/api/sessions")
[ "$got" = 404 ] && [ "$(jq -r .detail "$WORK/resp")" = "设备不在线" ] || fail "offline device gave $got"
NEW_AGENT=$(post /test/agent/restart '{}' | jq -r .agent_pid)
[ "$NEW_AGENT" != "$AGENT_PID" ] && kill -0 "$NEW_AGENT" || fail "restart"
R=$("${CLIENT[@]}" --server "$S" --frames 5 --timeout 10) || fail "after restart: $R"

# Answer modes.
for mode in garbage bad-fingerprint; do wait_ready "$mode"; done
R=$("${CLIENT[@]}" --server "$(jq -r .server "$WORK/garbage.ready")" --frames 1 --timeout 5) && fail "garbage accepted"
expect '.signals[0] == "answer" and .answer_error != null' "$R"
R=$("${CLIENT[@]}" --server "$(jq -r .server "$WORK/bad-fingerprint.ready")" --frames 1 --timeout 5) && fail "fingerprint accepted"
expect '.answer_video_codecs[0] == "H264" and .pc_state == "failed"' "$R"
expect '.ok' "$(post /test/agent/answer '{"mode":"never"}')"
R=$("${CLIENT[@]}" --server "$S" --frames 1 --timeout 2) && fail "never answered"
expect '.signals == []' "$R"
expect '.agent.answer_mode == "never"' "$(state)"

# Stopping the server stops its agent.
kill "$MAIN_PID"; wait "$MAIN_PID" || true
for _ in $(seq 50); do kill -0 "$NEW_AGENT" 2>/dev/null || break; sleep 0.1; done
kill -0 "$NEW_AGENT" 2>/dev/null && fail "agent outlived the server"
echo "testbed smoke: ok"
