#!/usr/bin/env bash
# Smoke test of the test server and agent (tools/testbed.py) with the aiortc client
# (tools/testbed_client.py): refusals, H.264 preference, picture size, control log, clipboard.
set -euo pipefail

# Peer connections only inside a namespace that has nothing but loopback.
if [ "$(ip -o link | wc -l)" -ne 1 ] && [ -z "${KORVALEN_IN_NETNS:-}" ]; then
  NS=(unshare --net)
  [ "$(id -u)" -eq 0 ] || NS=(unshare --map-root-user --net)
  exec "${NS[@]}" env KORVALEN_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

SRC=${KORVALEN_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
PY=/usr/bin/python3
WORK=$(mktemp -d)
SERVER_PID=
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; echo "--- server stderr:" >&2; cat "$WORK/server.err" >&2 || true; exit 1; }

"$PY" "$SRC/tools/testbed.py" --port 0 --code 111222333 --password 246810 \
  --width 640 --height 360 --fps 30 \
  --ready-file "$WORK/ready.json" --control-log "$WORK/control.jsonl" \
  >"$WORK/server.out" 2>"$WORK/server.err" &
SERVER_PID=$!
for _ in $(seq 150); do [ -s "$WORK/ready.json" ] && break; sleep 0.1; done
[ -s "$WORK/ready.json" ] || fail "no ready file"
SERVER=$(jq -r .server "$WORK/ready.json")
AGENT_PID=$(jq -r .agent_pid "$WORK/ready.json")
grep -qx "Korvalen test server: $SERVER" "$WORK/server.out" || fail "banner"
grep -qx "device code: 111222333" "$WORK/server.out" || fail "device code line"
kill -0 "$AGENT_PID" || fail "agent not running"

# REST refusals: status and detail, table of cases.
while IFS='|' read -r body want_status want_detail; do
  got=$(curl -s -o "$WORK/resp" -w '%{http_code}' -H 'Content-Type: application/json' \
        --data-binary "$body" "$SERVER/api/sessions")
  [ "$got" = "$want_status" ] || fail "POST $body gave $got, wanted $want_status"
  [ -z "$want_detail" ] || [ "$(jq -r .detail "$WORK/resp")" = "$want_detail" ] \
    || fail "POST $body gave detail $(cat "$WORK/resp")"
done <<'CASES'
{"device_code":"111222333","password":"000000"}|403|设备码或临时密码错误
{"device_code":"999999999","password":"246810"}|404|设备不在线
not json|400|
["111222333","246810"]|400|
CASES
grep -q 246810 "$WORK/server.err" && fail "password in the server log"

# Update check answers with the defaults.
[ "$(curl -s "$SERVER/api/update/check?platform=macos-x64&version=0.2.8" | jq -c .)" = \
  '{"current_version":"0.2.8","latest_version":"0.2.8","update_available":false}' ] || fail "update check"

# One session: frames, codec, control log, clipboard.
"$PY" "$SRC/tools/testbed_client.py" --server "$SERVER" --code 111222333 --password 246810 \
  --frames 20 --send '{"t":"m","x":0.25,"y":0.75}' --clipboard-get --timeout 15 \
  >"$WORK/client.json" || fail "client: $(cat "$WORK/client.json")"
R=$(cat "$WORK/client.json")
check() { jq -e "$1" <<<"$R" >/dev/null || fail "client result does not satisfy $1: $R"; }
check '.answer_video_codecs[0] == "H264"'
check '.signals[0:2] == ["answer","agent_ready"]'
check '.frames == 20 and .sizes == [[640,360]]'
check '.clipboard == "被控端剪贴板"'
for _ in $(seq 20); do grep -q '"t":"m"' "$WORK/control.jsonl" 2>/dev/null && break; sleep 0.1; done
jq -e -s 'map(select(.channel=="control" and .binary==false)) | map(.message) |
  index([{"t":"m","x":0.25,"y":0.75}]) != null and index([{"t":"clipboard_get"}]) != null' \
  "$WORK/control.jsonl" >/dev/null || fail "control log: $(cat "$WORK/control.jsonl")"
[ "$(curl -s "$SERVER/test/agent/log" | jq -c '.[0].message')" = '{"t":"m","x":0.25,"y":0.75}' ] \
  || fail "GET /test/agent/log"
STATE=$(curl -s "$SERVER/test/state")
jq -e --argjson pid "$AGENT_PID" '.agent_pid == $pid and .agent.codec == "video/H264" and .agent.frames_sent >= 20' \
  <<<"$STATE" >/dev/null || fail "state: $STATE"

# Stopping the server stops the agent as well.
kill "$SERVER_PID"; wait "$SERVER_PID" || true; SERVER_PID=
for _ in $(seq 50); do kill -0 "$AGENT_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$AGENT_PID" 2>/dev/null && fail "agent outlived the server"
echo "testbed smoke: ok"
