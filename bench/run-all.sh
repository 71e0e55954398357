#!/usr/bin/env bash
# Runs every benchmark of bench/ on the release build and prints one table of
# medians and ratios against their references. These machines are shared:
# read the figures as medians of a noisy measurement, and compare runs side
# by side rather than across days.
#   bench/run-all.sh [BUILD_DIR]        (default build/release; RUNS=n)
set -euo pipefail
cd "$(dirname "$0")/.."
export BENCH_BUILD=${1:-build/release}
export BENCH_SUMMARY
BENCH_SUMMARY=$(mktemp)
trap 'rm -f "$BENCH_SUMMARY"' EXIT

cmake --preset release -B "$BENCH_BUILD" >/dev/null
cmake --build "$BENCH_BUILD" -j2 >/dev/null

for bench in manifest upload logs repeat_deploy; do
  echo "== $bench"
  bench/$bench.sh
  echo
done

python3 - "$BENCH_SUMMARY" <<'PY'
import sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1])]
head = ["benchmark", "kmr", "reference", "reference time", "result", "goal", ""]
widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
for r in [head] + rows:
    print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
PY
