#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. The tests run inside a fresh network
# namespace that has only the loopback interface, so no packet leaves the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
BUILD_DIR=${KORVALEN_BUILD_DIR:-build}
NS=(unshare --net)
[ "$(id -u)" -eq 0 ] || NS=(unshare --map-root-user --net)
"${NS[@]}" bash -c 'ip link set lo up && ctest --test-dir "$0" --output-on-failure -j "${KORVALEN_TEST_JOBS:-4}" "${@}"' "$BUILD_DIR" "$@"
