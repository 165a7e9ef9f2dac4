#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan into build-fuzz/ (or $KORVALEN_FUZZ_DIR)
# and runs each for FUZZ_SECONDS (default 20) from tests/fuzz/corpus/<target> plus its
# regressions. New inputs go to build-fuzz/corpus/<target>, never into the source tree; a crash
# leaves its input in build-fuzz/crashes/<target>/ and makes the script fail.
#   FUZZ_SECONDS=600 bash scripts/fuzz.sh            long run of every target
#   bash scripts/fuzz.sh signal_frame session_json   only these targets
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${KORVALEN_FUZZ_DIR:-build-fuzz}
SECONDS_PER_TARGET=${FUZZ_SECONDS:-20}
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
export QT_QPA_PLATFORM=offscreen
failed=()
for name in "${targets[@]}"; do
  work="$BUILD_DIR/corpus/$name"
  crashes="$BUILD_DIR/crashes/$name"
  mkdir -p "$work" "$crashes"
  seeds=("tests/fuzz/corpus/$name")
  [ -d "tests/fuzz/regressions/$name" ] && seeds+=("tests/fuzz/regressions/$name")
  log="$BUILD_DIR/fuzz_$name.log"
  if "$BUILD_DIR/tests/fuzz/fuzz_$name" "$work" "${seeds[@]}" -max_total_time="$SECONDS_PER_TARGET" \
      -max_len="$MAX_LEN" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$crashes/" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz $name: ${runs:-?} runs in ${SECONDS_PER_TARGET}s, no finding"
  else
    echo "fuzz $name: FINDING, see $log and $crashes/" >&2
    tail -n 40 "$log" >&2
    failed+=("$name")
  fi
done
[ ${#failed[@]} -eq 0 ] || { echo "fuzz findings in: ${failed[*]}" >&2; exit 1; }
