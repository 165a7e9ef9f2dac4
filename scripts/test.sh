#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. The tests run inside a fresh network
# namespace that has only the loopback interface, so no packet leaves the machine.
#
#   bash scripts/test.sh                     normal build (build/): unit and end-to-end tests
#   KORVALEN_SANITIZE=1 bash scripts/test.sh the same tests built with ASan + UBSan (build-asan/)
# Extra arguments go to ctest (e.g. -R api_client, -LE e2e).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${KORVALEN_SANITIZE:-0}" = 1 ]; then
  export KORVALEN_BUILD_DIR=${KORVALEN_BUILD_DIR:-build-asan}
  export KORVALEN_CMAKE_ARGS="${KORVALEN_CMAKE_ARGS:-} -DKORVALEN_SANITIZE=ON"
  # Leaks are not checked: Qt, fontconfig, Mesa and GStreamer keep process-lifetime caches that
  # LeakSanitizer reports at exit. Memory errors and undefined behaviour end the test at once.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
fi

bash scripts/build.sh
BUILD_DIR=${KORVALEN_BUILD_DIR:-build}
NS=(unshare --net)
[ "$(id -u)" -eq 0 ] || NS=(unshare --map-root-user --net)
"${NS[@]}" bash -c 'ip link set lo up && ctest --test-dir "$0" --output-on-failure -j "${KORVALEN_TEST_JOBS:-4}" "${@}"' "$BUILD_DIR" "$@"
