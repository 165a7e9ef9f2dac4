# Shared by the self-test scripts: enters a loopback-only network namespace, starts the test
# server and agent with the given extra options, and runs the program in self-test mode.
# Source it with: . "$(dirname "$0")/../support/selftest_lib.sh"; start_testbed [options]

# Peer connections only inside a namespace that has nothing but loopback.
source "$(dirname "${BASH_SOURCE[0]}")/loopback_namespace.sh"

SRC=${KORVALEN_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
BIN=${KORVALEN_BINARY_DIR:-$SRC/build}/src/host/Korvalen
PY=/usr/bin/python3
CODE=314159265
PASSWORD=271828
FPS=60
WORK=$(mktemp -d)
SERVER_PID=
# What the test server runs under (empty: this machine's Python; a test may run it elsewhere, as
# in another system's root).
TESTBED_LAUNCH=()
cleanup() {
  # The server's own process first: under a launcher SERVER_PID is the launcher's.
  if [ -s "$WORK/ready.json" ]; then kill "$(jq -r .server_pid "$WORK/ready.json")" 2>/dev/null || true; fi
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; echo "--- server stderr:" >&2; tail -20 "$WORK/server.err" >&2 || true; exit 1; }

# Starts the test server and agent; sets SERVER.
start_testbed() {
  "${TESTBED_LAUNCH[@]}" "$PY" "$SRC/tools/testbed.py" --port 0 --code "$CODE" --password "$PASSWORD" \
    --width 1280 --height 720 --fps "$FPS" --ready-file "$WORK/ready.json" "$@" \
    >"$WORK/server.out" 2>"$WORK/server.err" &
  SERVER_PID=$!
  for _ in $(seq 150); do [ -s "$WORK/ready.json" ] && break; sleep 0.1; done
  [ -s "$WORK/ready.json" ] || fail "no ready file"
  SERVER=$(jq -r .server "$WORK/ready.json")
}

# One self-test run in its own temporary folder, with extra VAR=value settings: sets RC, OUT
# (stdout) and RESULT (the result file), and checks what holds for every run.
run_selftest() {
  local name=$1; shift
  local tmp="$WORK/$name"
  mkdir -p "$tmp"
  RC=0
  env -u KORVALEN_TEST_AUDIO -u XDG_DATA_HOME KORVALEN_SELFTEST=1 QT_QPA_PLATFORM=offscreen TMPDIR="$tmp" HOME="$tmp/home" \
    KORVALEN_TEST_SERVER="$SERVER" KORVALEN_TEST_CODE="$CODE" "$@" \
    timeout 120 "$BIN" >"$tmp/stdout" 2>"$tmp/stderr" || RC=$?
  OUT="$tmp/stdout"
  RESULT="$tmp/korvalen-selftest.json"
  [ "$RC" != 124 ] || fail "$name: the process did not end by itself"
  [ -f "$RESULT" ] || fail "$name: no result file (exit $RC): $(tail -5 "$tmp/stderr")"
  # The console line is the file's object in compact form, and the file has no final line feed.
  [ "$(grep -c '^SELFTEST ' "$OUT")" = 1 ] || fail "$name: not exactly one SELFTEST line"
  # (Python writes reals in the same shortest form with ".0"; jq would not.)
  [ "$(grep '^SELFTEST ' "$OUT" | sed 's/^SELFTEST //')" = "$("$PY" -c 'import json, sys
print(json.dumps(json.load(open(sys.argv[1], encoding="utf-8")), separators=(",", ":"), ensure_ascii=False))' "$RESULT")" ] \
    || fail "$name: console line differs from the file"
  [ "$(tail -c 1 "$RESULT" | od -An -c | tr -d ' ')" = "}" ] || fail "$name: result file ends with a line feed"
  [ "$(sed -n 2p "$RESULT")" = '  "code": "'"$CODE"'",' ] || fail "$name: result file not indented by two"
  ! grep -q "$PASSWORD" "$OUT" "$RESULT" || fail "$name: the password appears in the output"
  ! grep -q "PRIVATE KEY" "$OUT" "$tmp/stderr" "$RESULT" || fail "$name: a private key appears in the output"
  [ -z "$(find "$tmp/home" -name latency.jsonl 2>/dev/null)" ] || fail "$name: the self-test wrote a latency log"
}
check() { jq -e "$1" "$RESULT" >/dev/null || fail "result does not satisfy $1: $(jq -c . "$RESULT")"; }
