#!/usr/bin/env bash
# The program's own answers on the command line, from the real binary and without any display:
# --version and --help print and exit 0; an argument the program does not take is named on
# standard error with exit code 2 before anything starts; Qt's own options still reach Qt.
set -euo pipefail
SRC=${KORVALEN_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
KORVALEN=${KORVALEN_PROGRAM:-${KORVALEN_BINARY_DIR:-$SRC/build}/src/host/Korvalen}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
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
for arguments in "--frobnicate" "file.txt" "-platform offscreen --verbose"; do
  rc=0
  # (word splitting intended: each case is a list of arguments)
  # shellcheck disable=SC2086
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 10 "$KORVALEN" $arguments 2>"$WORK/err") || rc=$?
  [ "$rc" = 2 ] || fail "'$arguments' exited $rc"
  [ -z "$out" ] || fail "'$arguments' printed on standard output: $out"
  refused=${arguments##* }
  [ "$(head -1 "$WORK/err")" = "Korvalen：不支持的参数“$refused”" ] || fail "'$arguments' said: $(cat "$WORK/err")"
done
# Qt's own options still go to Qt: the program runs until it is stopped.
rc=0
timeout 3 "$KORVALEN" -platform offscreen -style Material >/dev/null 2>&1 || rc=$?
[ "$rc" = 124 ] || fail "with Qt's options the program ended by itself ($rc)"
echo "command line: ok"
