#!/usr/bin/env bash
# The program's own answers on the command line, from the real binary and without any display:
# --version and --help print and exit 0; other arguments are ignored and the program runs.
set -euo pipefail
SRC=${KORVALEN_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
KORVALEN=${KORVALEN_PROGRAM:-${KORVALEN_BINARY_DIR:-$SRC/build}/src/host/Korvalen}
fail() { echo "FAIL: $*" >&2; exit 1; }

for option in --version -v; do
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$KORVALEN" "$option") || fail "$option exited $?"
  [ "$out" = "Korvalen 0.2.8" ] || fail "$option printed: $out"
done
for option in --help -h; do
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$KORVALEN" "$option") || fail "$option exited $?"
  head -1 <<<"$out" | grep -qx '用法：Korvalen \[选项\]' || fail "$option printed: $out"
  for name in KORVALEN_SELFTEST KORVALEN_TEST_SERVER KORVALEN_TEST_CODE KORVALEN_TEST_PASSWORD \
    KORVALEN_TEST_AUDIO XDG_DATA_HOME HOME; do
    grep -q "^  $name " <<<"$out" || fail "$option does not name $name"
  done
done
# Qt's own options still go to Qt, and unknown ones change nothing: the program keeps running
# until it is stopped.
rc=0
QT_QPA_PLATFORM=offscreen timeout 3 "$KORVALEN" --frobnicate -platform offscreen file.txt >/dev/null 2>&1 || rc=$?
[ "$rc" = 124 ] || fail "with unknown arguments the program ended by itself ($rc)"
echo "command line: ok"
