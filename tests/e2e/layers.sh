#!/usr/bin/env bash
# The layers of docs/architecture.md hold: every #include "folder/..." in src/ names a file of the
# same layer or of one below it. Top to bottom: host, screens, services, input, models, webrtc,
# platform (the files at the top of src/app, main.*, stand over the layers they use).
set -euo pipefail

SRC=${KORVALEN_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
rank() {
  case $1 in
    host) echo 7 ;; screens) echo 6 ;; services) echo 5 ;; input) echo 4 ;;
    models) echo 3 ;; webrtc) echo 2 ;; platform) echo 1 ;; *) echo 0 ;;
  esac
}
cd "$SRC/src"
upward=0
checked=0
while IFS=: read -r file _ line; do
  path=${file#app/}
  [ "$path" = "${path#*/}" ] && continue  # main.*
  layer=${path%%/*}
  target=$(sed -nE 's/^#include "([a-z_]+)\/.*/\1/p' <<<"$line")
  checked=$((checked + 1))
  if [ "$(rank "$layer")" -eq 0 ] || [ "$(rank "$target")" -eq 0 ]; then
    echo "FAIL: $file: $line: a folder the layers do not name"
    upward=1
  elif [ "$(rank "$target")" -gt "$(rank "$layer")" ]; then
    echo "FAIL: $file: $line: up from $layer"
    upward=1
  fi
done < <(grep -rnE '^#include "[a-z_]+/' app host)
[ "$checked" -gt 100 ] || { echo "FAIL: only $checked includes found under $SRC/src"; exit 1; }
[ "$upward" -eq 0 ] && echo "OK: $checked includes, none upward"
exit "$upward"
