#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan into build-fuzz/ (or $KORVALEN_FUZZ_DIR)
# and runs each for FUZZ_SECONDS (default 20) from tests/fuzz/corpus/<target> plus its
# regressions. New inputs go to build-fuzz/corpus/<target>, never into the source tree; a crash
# leaves its input in build-fuzz/crashes/<target>/ and makes the script fail.
#   FUZZ_SECONDS=600 bash scripts/fuzz.sh            long run of every target
#   FUZZ_RUNS=10000000 FUZZ_PARALLEL=4 bash scripts/fuzz.sh
#                                                    every target to 10^7 executions, four at a time
#   bash scripts/fuzz.sh signal_frame session_json   only these targets
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${KORVALEN_FUZZ_DIR:-build-fuzz}
SECONDS_PER_TARGET=${FUZZ_SECONDS:-20}
# A number of executions instead of a time (FUZZ_SECONDS then only caps it, default a day).
RUNS=${FUZZ_RUNS:-}
[ -n "$RUNS" ] && SECONDS_PER_TARGET=${FUZZ_SECONDS:-86400}
# Targets run side by side, each on one core.
PARALLEL=${FUZZ_PARALLEL:-1}
# Inputs up to 64 KiB, so that deep nesting and long texts are reachable.
MAX_LEN=${FUZZ_MAX_LEN:-65536}

CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVALEN_FUZZ=ON -DKORVALEN_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target fuzzers

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in tests/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
# Leaks are checked after each input; not at exit, where GLib's first quark block shows (it keeps
# it on purpose once a process has made 2,048 quarks, as gst_init does).
export LSAN_OPTIONS=${LSAN_OPTIONS:-leak_check_at_exit=0}
export QT_QPA_PLATFORM=offscreen
run_target() {
  local name=$1 work="$BUILD_DIR/corpus/$1" crashes="$BUILD_DIR/crashes/$1" log="$BUILD_DIR/fuzz_$1.log"
  mkdir -p "$work" "$crashes"
  local seeds=("tests/fuzz/corpus/$name")
  [ -d "tests/fuzz/regressions/$name" ] && seeds+=("tests/fuzz/regressions/$name")
  local limits=(-max_total_time="$SECONDS_PER_TARGET")
  [ -n "$RUNS" ] && limits+=(-runs="$RUNS")
  local started=$SECONDS
  if "$BUILD_DIR/tests/fuzz/fuzz_$name" "$work" "${seeds[@]}" "${limits[@]}" \
      -max_len="$MAX_LEN" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$crashes/" >"$log" 2>&1; then
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz $name: ${runs:-?} runs in $((SECONDS - started))s, no finding"
  else
    echo "fuzz $name: FINDING, see $log and $crashes/" >&2
    tail -n 40 "$log" >&2
    return 1
  fi
}

failed=()
pids=()
names=()
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$PARALLEL" ]; do sleep 1; done
  run_target "$name" &
  pids+=($!)
  names+=("$name")
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || failed+=("${names[$i]}")
done
[ ${#failed[@]} -eq 0 ] || { echo "fuzz findings in: ${failed[*]}" >&2; exit 1; }
