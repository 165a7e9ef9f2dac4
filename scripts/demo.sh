#!/usr/bin/env bash
# Builds Korvalen and runs it against the local test server and agent (tools/testbed.py).
# The session runs in a network namespace that has only the loopback interface, so nothing
# leaves the machine; the namespace is the demo's own, so the test server takes port 80 there,
# where the address field's default (http://127.0.0.1) reaches it and no other program's port
# is in the way. Closing the Korvalen window ends the demo and stops the test server.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${KORVALEN_BUILD_DIR:-build}

if [ -z "${KORVALEN_DEMO_INSIDE:-}" ]; then
  bash scripts/build.sh
  NS=(unshare --net)
  [ "$(id -u)" -eq 0 ] || NS=(unshare --map-root-user --net)
  exec "${NS[@]}" env KORVALEN_DEMO_INSIDE=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The window needs a display; a machine without one gets a virtual screen, on a display number
# Xvfb picks itself (-displayfd), so another X server already running is no obstacle.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || { echo "the virtual screen (Xvfb) did not start" >&2; exit 1; }
  export DISPLAY=":$(cat "$work/display")"
  # A window manager gives the window the keyboard focus (for xdotool and for a person watching the virtual screen) and real full screen.
  if command -v openbox >/dev/null; then
    openbox >/dev/null 2>&1 &
    pids+=($!)
  fi
  echo "No display found: Korvalen runs on the virtual screen $DISPLAY" \
       "(look at it with: DISPLAY=$DISPLAY import -window root /tmp/korvalen.png)"
fi

server="(none)"
code="(none)"
password="(none)"
if [ -f tools/testbed.py ]; then
  ready="$work/ready.json"
  /usr/bin/python3 tools/testbed.py --port 80 --ready-file "$ready" >"$work/testbed.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 600); do
    [ -s "$ready" ] && break
    kill -0 "${pids[-1]}" 2>/dev/null || { cat "$work/testbed.log" >&2; echo "the test server did not start" >&2; exit 1; }
    sleep 0.1
  done
  [ -s "$ready" ] || { echo "the test server did not get ready within 60 s" >&2; exit 1; }
  read -r server code password < <(/usr/bin/python3 -c \
    'import json,sys; d=json.load(open(sys.argv[1])); print(d["server"], d["code"], d["password"])' "$ready")
else
  echo "tools/testbed.py is missing: Korvalen starts without a test server"
fi

# The server field may stay empty: its default, http://127.0.0.1, is this server on port 80.
[ "$server" = "http://127.0.0.1:80" ] && server="http://127.0.0.1 (the address field's default: leave it empty)"
echo "Signalling server: $server"
echo "Device code:       $code"
echo "Password:          $password"
echo "Type these into Korvalen and press 连接. Close the window to end the demo."
"$BUILD_DIR/src/host/Korvalen"
