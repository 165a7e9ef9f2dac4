#!/usr/bin/env bash
# Slow (about 47 s): signalling handshakes that never complete, one silent and one trickling a
# byte a second, run side by side. The self-test still ends within its 45 s readiness limit,
# with "ok" false, the error, the result file and exit code 1.
set -euo pipefail
. "$(dirname "$0")/../support/selftest_lib.sh"

# Starts a stalled server of the given mode; sets SERVER.
start_stalled() {
  "$PY" "$SRC/tests/support/stalled_signal_server.py" --mode "$1" --ready-file "$WORK/$1.json" \
    >"$WORK/$1.out" 2>"$WORK/$1.err" &
  STALLED_PIDS+=($!)
  for _ in $(seq 100); do [ -s "$WORK/$1.json" ] && break; sleep 0.1; done
  [ -s "$WORK/$1.json" ] || fail "no ready file from the $1 server"
  SERVER=$(jq -r .server "$WORK/$1.json")
}
STALLED_PIDS=()
trap 'kill "${STALLED_PIDS[@]}" 2>/dev/null || true; cleanup' EXIT

RUNS=()
for mode in silent trickle; do
  start_stalled "$mode"
  ( started=$(date +%s)
    run_selftest "$mode" KORVALEN_TEST_PASSWORD="$PASSWORD"
    echo "$RC $(( $(date +%s) - started ))" >"$WORK/$mode.rc" ) &
  RUNS+=($!)
done
wait "${RUNS[@]}" || true

for mode in silent trickle; do
  [ -s "$WORK/$mode.rc" ] || fail "$mode: the run did not finish"
  read -r RC SECONDS_TAKEN <"$WORK/$mode.rc"
  RESULT="$WORK/$mode/korvalen-selftest.json"
  [ "$RC" = 1 ] || fail "$mode: exited $RC"
  [ "$SECONDS_TAKEN" -le 55 ] || fail "$mode: took $SECONDS_TAKEN s"
  check '.ok == false and .error == "信令连接超时" and .session_id == "s-stalled"'
  check '(has("offer_has_video") or has("ready_ms")) | not'
  check '[keys_unsorted[]] == ["code","server","session_id","audio_transceiver","audio_mode","error","ok"]'
  echo "$mode handshake: the self-test ended after $SECONDS_TAKEN s"
done
echo "selftest with stalled signalling: ok"
