#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. The tests run inside a fresh network
# namespace that has only the loopback interface, so no packet leaves the machine.
#
#   bash scripts/test.sh                      unit and end-to-end tests (build/), then the unit
#                                             tests again under ASan + UBSan (build-asan/)
#   KORVALEN_SANITIZE=1 bash scripts/test.sh  unit and end-to-end tests under ASan + UBSan only
#                                             (build-asan/)
#   KORVALEN_EXTRA_PASSES=0 bash scripts/test.sh   the normal tests only
# The extra passes, after the normal tests: the unit tests under ASan + UBSan, then (as root) the
# Debian package built, installed with apt, run and purged (tests/package/package.sh, about 75 s),
# then (as root) the tree built and every test run on Debian 13 (scripts/debian13.sh, in a root
# made once from Debian's packages and reused). Each pass states its time.
# Extra arguments go to ctest (e.g. -R api_client, -LE e2e) and leave out the extra passes.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${KORVALEN_SANITIZE:-0}" = 1 ]; then
  export KORVALEN_BUILD_DIR=${KORVALEN_SANITIZE_DIR:-build-asan}
  export KORVALEN_CMAKE_ARGS="${KORVALEN_CMAKE_ARGS:-} -DKORVALEN_SANITIZE=ON"
  # Memory errors and undefined behaviour end the test at once; leaks fail it at exit. The
  # suppressions cover only the one-time allocations that GLib, GStreamer, Qt Multimedia and
  # OpenSSL keep for the process; they match frames inside those libraries, which have no frame
  # pointers, hence the slower unwinder (16 frames reach the named calls).
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=16:abort_on_error=1:detect_stack_use_after_return=1}
  export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/support/lsan.supp}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
fi

started=$SECONDS
# A machine that has no Debian 13 root yet makes it in the last pass; the test of this build
# against that root's agent (aiortc 1.11) skips in the normal tests then, so it runs after that pass.
DEBIAN13_ROOT_AT_START=0
[ -e "${KORVALEN_DEBIAN13_ROOT:-/var/cache/korvalen/debian13}/.korvalen-root" ] && DEBIAN13_ROOT_AT_START=1
bash scripts/build.sh
BUILD_DIR=${KORVALEN_BUILD_DIR:-build}
NS=(unshare --net)
[ "$(id -u)" -eq 0 ] || NS=(unshare --map-root-user --net)
# Run in the tests' namespace once ctest is done: whatever still runs there was started by a test
# and outlived it (an X server, the test server, its agent). It is named and ended, and the run
# fails. Children that end with their test get 10 s to finish going.
check_leftovers() {
  local p pid left=() args
  for _ in $(seq 20); do
    left=()
    for p in /proc/[0-9]*; do
      pid=${p#/proc/}
      [ "$pid" = "$$" ] && continue
      [[ $p/ns/net -ef /proc/$$/ns/net ]] && left+=("$pid")
    done
    [ ${#left[@]} -eq 0 ] && return 0
    sleep 0.5
  done
  echo "test.sh: still running after the tests, started by them and never ended:" >&2
  for pid in "${left[@]}"; do
    mapfile -d '' args < "/proc/$pid/cmdline" 2>/dev/null || args=()
    echo "  $pid ${args[*]}" >&2
  done
  kill -TERM "${left[@]}" 2>/dev/null || true
  sleep 2
  kill -KILL "${left[@]}" 2>/dev/null || true
  return 1
}
export -f check_leftovers
in_test_namespace() {
  "${NS[@]}" bash -c 'ip link set lo up || exit 1; rc=0; ctest --test-dir "$0" --output-on-failure "${@}" || rc=$?
    check_leftovers || rc=1; exit $rc' "$BUILD_DIR" "$@"
}
in_test_namespace -j "${KORVALEN_TEST_JOBS:-4}" "$@"

if [ "${KORVALEN_SANITIZE:-0}" != 1 ] && [ "${KORVALEN_EXTRA_PASSES:-1}" = 1 ] && [ $# -eq 0 ]; then
  # The unit tests include fuzz_replay_test, so every stored fuzz input runs under the sanitizers
  # too. Fuzzing itself (scripts/fuzz.sh) is left to manual runs: see docs/fuzzing.md, "Fuzzing and
  # sanitizers", for the time figures behind this choice.
  echo "== normal tests: $((SECONDS - started)) s with the build"
  pass=$SECONDS
  echo "== unit tests under ASan + UBSan"
  # Only what it runs is built: 175 of the tree's 206 compilations (no end-to-end tests, benches).
  (unset KORVALEN_BUILD_DIR; KORVALEN_SANITIZE=1 KORVALEN_BUILD_TARGETS=unit_tests bash scripts/test.sh -LE e2e)
  echo "== unit tests under ASan + UBSan: $((SECONDS - pass)) s"
  pass=$SECONDS
  # System-wide and over a minute, so not among the ctest tests; it skips without root.
  echo "== the Debian package: build, install, run, purge"
  rc=0
  KORVALEN_SOURCE_DIR=$PWD KORVALEN_BINARY_DIR=$(cd "$BUILD_DIR" && pwd) bash tests/package/package.sh || rc=$?
  [ "$rc" = 0 ] || [ "$rc" = 77 ] || exit "$rc"
  echo "== the Debian package: $((SECONDS - pass)) s"
  pass=$SECONDS
  # GStreamer 1.26, Qt 6.8, GCC 14 and aiortc 1.11; skips without root.
  echo "== Debian 13: root, build, every test"
  rc=0
  bash scripts/debian13.sh || rc=$?
  [ "$rc" = 0 ] || [ "$rc" = 77 ] || exit "$rc"
  if [ "$rc" = 0 ] && [ "$DEBIAN13_ROOT_AT_START" = 0 ]; then
    echo "== this build against Debian 13's agent (its root is new)"
    in_test_namespace -R "^script_selftest_debian13_agent$"
  fi
  echo "== Debian 13: $((SECONDS - pass)) s"
  echo "== scripts/test.sh: $((SECONDS - started)) s in all"
fi
