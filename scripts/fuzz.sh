#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang, ASan and UBSan) and runs
# each one for FUZZ_SECONDS (default 30) over a scratch copy of its seed
# corpus in fuzz/corpus/<target>/, so the kept corpus stays small. A crash, a
# sanitizer report, a broken property or an input slower than 10 seconds
# fails the run; the input is kept in <build>/fuzz-failures/ and shown.
#
#   scripts/fuzz.sh                 every target
#   scripts/fuzz.sh json_fuzz ...   only these
#   FUZZ_SECONDS=300 FUZZ_BUILD_DIR=build/mine scripts/fuzz.sh
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}
build=${FUZZ_BUILD_DIR:-build/fuzz}

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for source in fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j2 --target "${targets[@]}"

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures="$build/fuzz-failures"
passed=0
failed=0
for name in "${targets[@]}"; do
  corpus="$work/$name/corpus"
  artifacts="$work/$name/artifacts"
  mkdir -p "$corpus" "$artifacts"
  cp fuzz/corpus/"$name"/* "$corpus"/
  log="$work/$name/log"
  if "$build/fuzz/$name" -max_total_time="$seconds" -timeout=10 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" \
      >"$log" 2>&1; then
    runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log")
    echo "fuzz: $name: ${runs:-?} inputs in ${seconds}s, no failure"
    passed=$((passed + 1))
  else
    echo "fuzz: $name FAILED"
    grep -v -E '^#[0-9]+' "$log" | tail -n 40
    mkdir -p "$failures"
    for input in "$artifacts"/*; do
      [ -e "$input" ] || continue
      cp "$input" "$failures/$name-$(basename "$input")"
      echo "fuzz: failing input kept as $failures/$name-$(basename "$input"):"
      od -c "$input" | head -n 20
    done
    failed=$((failed + 1))
  fi
done

echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
