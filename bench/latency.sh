#!/usr/bin/env bash
# Latency benchmark: our receiver and headless Chromium take turns on the same stream from
# bench/sender.py, inside a network namespace that has only loopback, and a table compares them.
#
#   bench/latency.sh [--configs 720p60,1080p60] [--all] [--rounds 3] [--seconds 20]
#                    [--profile constrained-baseline|high] [--cold] [--replay] [--offscreen]
#                    [--build DIR] [--out DIR]
#
# Both receivers draw into a real window on an Xvfb server of the run's own (ours: the
# application's video view in a QQuickView with the GL scene graph; Chromium: a headed window),
# and each picture is followed to the buffer swap that first showed it. --offscreen measures to
# the hand-over to the view only (ours: a bare QVideoSink; Chromium headless, GPU process off).
# --replay: the sender sends a clip encoded before the timed part instead of encoding live (the
# default for 2160p, where the live encoder falls behind), so the rows measure the receivers.
#
# --cold: our receiver connects right after starting the engine's warm-up instead of 1.5 s later
# (as a session follows the application's start), so its first offer waits for the certificate.
# --all runs 720p30,720p60,1080p30,1080p60,2160p30,2160p60. Results (one JSON per run and the
# table) go to bench/results/<time>/ unless --out says otherwise.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"

configs="720p60,1080p60"
rounds=3
seconds=20
profile="constrained-baseline"
cold=""
replay=""
window=1
build="${KORVALEN_BUILD_DIR:-$root/build}"
out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --configs) configs="$2"; shift 2 ;;
    --all) configs="720p30,720p60,1080p30,1080p60,2160p30,2160p60"; shift ;;
    --rounds) rounds="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --profile) profile="$2"; shift 2 ;;
    --cold) cold="--cold"; shift ;;
    --replay) replay="--replay"; shift ;;
    --offscreen) window=0; shift ;;
    --build) build="$(cd "$2" && pwd)"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    -h|--help) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "latency.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ "$rounds" =~ ^[0-9]+$ && "$seconds" =~ ^[0-9]+$ ]] || { echo "latency.sh: --rounds and --seconds take whole numbers" >&2; exit 2; }
case "$profile" in constrained-baseline|high) ;; *) echo "latency.sh: bad --profile" >&2; exit 2 ;; esac
IFS=',' read -r -a config_list <<< "$configs"
for c in "${config_list[@]}"; do
  [[ "$c" =~ ^(720|1080|2160)p(30|60)$ ]] || { echo "latency.sh: bad configuration $c" >&2; exit 2; }
done

# Everything below opens peer connections: run it where loopback is the only network.
if [ -z "${KORVALEN_BENCH_NETNS:-}" ]; then
  "$here/setup.sh"
  if [ ! -x "$build/bench/latency_bench" ]; then
    [ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    ninja -C "$build" latency_bench >/dev/null
  fi
  userns=()
  [ "$(id -u)" -eq 0 ] || userns=(--map-root-user)
  args=(--configs "$configs" --rounds "$rounds" --seconds "$seconds" --profile "$profile" --build "$build")
  [ -n "$out" ] && args+=(--out "$out")
  [ -n "$cold" ] && args+=(--cold)
  [ -n "$replay" ] && args+=(--replay)
  [ "$window" = 0 ] && args+=(--offscreen)
  exec unshare --net "${userns[@]}" env KORVALEN_BENCH_NETNS=1 \
    bash -c 'ip link set lo up && exec "$@"' bash "$0" "${args[@]}"
fi

out="${out:-$here/results/$(date -u +%Y%m%dT%H%M%SZ)}"
mkdir -p "$out"
sender_pid=""
xvfb_pid=""
cleanup() {
  [ -n "$sender_pid" ] && kill "$sender_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
bench_args=()
browser_args=()
# A screen of the run's own (this namespace's; the display number is Xvfb's choice). Started
# again before a run if it has gone away.
start_screen() {
  [ -n "$xvfb_pid" ] && kill -0 "$xvfb_pid" 2>/dev/null && return 0
  rm -f "$out/.display"
  Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp 3>"$out/.display" >>"$out/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$out/.display" ] && break; sleep 0.1; done
  [ -s "$out/.display" ] || { echo "latency.sh: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(cat "$out/.display")"
}
if [ "$window" = 1 ]; then
  start_screen
  export QT_QPA_PLATFORM=xcb
  bench_args=(--window)
  browser_args=(--headed)
else
  export QT_QPA_PLATFORM=offscreen
fi

size_of() {  # 1080p60 -> "1920 1080 60"
  local h="${1%p*}" fps="${1#*p}"
  case "$h" in 720) echo "1280 720 $fps" ;; 1080) echo "1920 1080 $fps" ;; 2160) echo "3840 2160 $fps" ;; esac
}

run_one() {  # config receiver round
  local config="$1" receiver="$2" round="$3" w h fps ready result
  read -r w h fps <<< "$(size_of "$config")"
  ready="$out/.ready-$config-$receiver-$round"
  result="$out/$config-$receiver-$round.json"
  rm -f "$ready"
  local sender_replay="$replay"
  [ "$h" = 2160 ] && sender_replay="--replay"
  /usr/bin/python3 "$here/sender.py" --port 0 --width "$w" --height "$h" --fps "$fps" \
    --profile "$profile" --duration "$seconds" --ready-file "$ready" $sender_replay \
    > "$out/$config-$receiver-$round.sender.log" 2>&1 &
  sender_pid=$!
  # A replaying sender encodes its clip first (about 6 s at 2160p).
  for _ in $(seq 600); do [ -s "$ready" ] && break; sleep 0.1; done
  if [ ! -s "$ready" ]; then
    echo "  sender did not start (see $out/$config-$receiver-$round.sender.log)" >&2
    kill "$sender_pid" 2>/dev/null || true; sender_pid=""
    return
  fi
  [ "$window" = 1 ] && start_screen
  local port url limit=$((seconds + 60))
  port="$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$ready")"
  url="ws://127.0.0.1:$port/"
  if [ "$receiver" = korvalen ]; then
    # timeout: the program's own limit runs in its event loop, which a display that never
    # answers keeps from starting.
    timeout -k 5 $((limit + 15)) "$build/bench/latency_bench" "$url" --timeout "$limit" $cold "${bench_args[@]}" \
      > "$result" 2> "$out/$config-$receiver-$round.log" || true
  else
    timeout -k 5 $((limit + 15)) node "$here/chromium_receiver.mjs" "$url" --timeout "$limit" "${browser_args[@]}" \
      > "$result" 2> "$out/$config-$receiver-$round.log" || true
  fi
  for _ in $(seq 50); do kill -0 "$sender_pid" 2>/dev/null || break; sleep 0.1; done
  kill "$sender_pid" 2>/dev/null || true
  wait "$sender_pid" 2>/dev/null || true
  sender_pid=""
  rm -f "$ready"
}

where="in a window on Xvfb"; [ "$window" = 0 ] && where="offscreen"
echo "latency benchmark: ${config_list[*]}, $rounds rounds x $seconds s, $profile, $where; results in $out"
for round in $(seq "$rounds"); do
  # Alternate who goes first, so neither always gets the cooler machine.
  if [ $((round % 2)) -eq 1 ]; then order=(korvalen chromium); else order=(chromium korvalen); fi
  for config in "${config_list[@]}"; do
    for receiver in "${order[@]}"; do
      echo "  round $round/$rounds $config $receiver"
      run_one "$config" "$receiver" "$round"
    done
  done
done
/usr/bin/python3 "$here/latency_table.py" "$out" | tee "$out/table.txt"
