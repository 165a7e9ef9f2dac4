#!/usr/bin/env bash
# Installs what is missing and builds into build/ (or $KORVALEN_BUILD_DIR): everything, or the
# targets in $KORVALEN_BUILD_TARGETS.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${KORVALEN_BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${KORVALEN_CMAKE_ARGS:-} >/dev/null
# shellcheck disable=SC2086
cmake --build "$BUILD_DIR" ${KORVALEN_BUILD_TARGETS:+--target $KORVALEN_BUILD_TARGETS}
