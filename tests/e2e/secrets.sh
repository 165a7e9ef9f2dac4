#!/usr/bin/env bash
# The temporary password never leaves the process: not on standard output or error, not in the
# self-test result, not in any file under HOME (latency.jsonl among them), not in an error text.
# Two self-test runs against the test server: one with the right password, one refused.
# Exit 77 (skipped) while the self-test or the WebRTC engine is not built yet.
set -euo pipefail

source "$(dirname "$0")/../support/loopback_namespace.sh"

SRC=${KORVALEN_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
BIN=${KORVALEN_BINARY_DIR:-$SRC/build}
KORVALEN=$BIN/src/host/Korvalen
# Digit strings that nothing else in a run (ports, pids, time stamps, statistics) is likely to hold.
PASSWORD=908172
WRONG=273645
CODE=314159265

if ! grep -qs 'SelfTest::run' "$SRC"/src/app/services/selftest.cpp; then
  echo "SKIP: the self-test is not built yet"
  exit 77
fi
[ -x "$KORVALEN" ] || { echo "FAIL: no $KORVALEN" >&2; exit 1; }

WORK=$(mktemp -d)
[ -z "${KEEP_WORK:-}" ] || echo "work folder kept: $WORK"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$WORK"/*.out "$WORK"/*.err "$WORK"/*/tmp/korvalen-selftest.json; do
    [ -f "$f" ] && { echo "--- $f" >&2; head -c 4000 "$f" >&2; echo >&2; }
  done
  exit 1
}

/usr/bin/python3 "$SRC/tools/testbed.py" --port 0 --width 640 --height 360 --code "$CODE" \
  --password "$PASSWORD" --ready-file "$WORK/server.ready" >"$WORK/server.log" 2>&1 &
PIDS+=("$!")
for _ in $(seq 150); do [ -s "$WORK/server.ready" ] && break; sleep 0.1; done
[ -s "$WORK/server.ready" ] || fail "test server not ready: $(cat "$WORK/server.log")"
SERVER=$(jq -r .server "$WORK/server.ready")

# selftest NAME PASSWORD: one run with its own HOME and temporary folder; sets RC.
selftest() {
  local name=$1 password=$2
  mkdir -p "$WORK/$name/home" "$WORK/$name/tmp"
  RC=0
  env -i PATH="$PATH" HOME="$WORK/$name/home" TMPDIR="$WORK/$name/tmp" QT_QPA_PLATFORM=offscreen \
    KORVALEN_SELFTEST=1 KORVALEN_TEST_SERVER="$SERVER" KORVALEN_TEST_CODE="$CODE" \
    KORVALEN_TEST_PASSWORD="$password" \
    timeout 150 "$KORVALEN" >"$WORK/$name.out" 2>"$WORK/$name.err" || RC=$?
  [ "$RC" -ne 124 ] || fail "$name: the self-test did not end"
  [ -s "$WORK/$name/tmp/korvalen-selftest.json" ] || fail "$name: no result file"
  grep -q '^SELFTEST {' "$WORK/$name.out" || fail "$name: no SELFTEST line"
}
# no_secret NAME: neither password in the run's output, result or HOME tree.
no_secret() {
  local name=$1 hits
  hits=$(grep -rlaE "$PASSWORD|$WRONG" "$WORK/$name.out" "$WORK/$name.err" "$WORK/$name" || true)
  [ -z "$hits" ] || fail "$name: a password appears in: $hits"
}

selftest accepted "$PASSWORD"
no_secret accepted
accepted_ok=$(jq -r .ok "$WORK/accepted/tmp/korvalen-selftest.json")

selftest refused "$WRONG"
no_secret refused
[ "$RC" -eq 1 ] || fail "refused: exit code $RC"
jq -e '.ok == false and (.error | type == "string" and length > 0)' \
  "$WORK/refused/tmp/korvalen-selftest.json" >/dev/null || fail "refused: no error in the result"

# A refusal whose text names nothing but the server's detail; the password went only in the body.
jq -e '.error | contains("设备码或临时密码错误")' "$WORK/refused/tmp/korvalen-selftest.json" >/dev/null \
  || fail "refused: not the server's refusal text"

if [ "$accepted_ok" != true ]; then
  # The stand-in that links until the engine lands fails every call with this text.
  if jq -e '.error == "no WebRTC engine"' "$WORK/accepted/tmp/korvalen-selftest.json" >/dev/null; then
    echo "SKIP: no password leaked, but the session could not run: the WebRTC engine is not built yet"
    exit 77
  fi
  fail "accepted: the self-test failed, so not every output was exercised"
fi
jq -e '.stats_delta' "$WORK/accepted/tmp/korvalen-selftest.json" >/dev/null \
  || fail "accepted: no measurement in the result"
echo "no password in the outputs of an accepted and a refused run"
