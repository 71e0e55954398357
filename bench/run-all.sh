#!/usr/bin/env bash
# Runs every benchmark of bench/ on the release build and prints one table of
# medians and ratios against their references, with the load average before
# and after each measurement. Run it on a quiet machine (load average below
# 0.5, nothing else running): other work slows both sides of a comparison
# alike and shrinks every ratio toward 1. Rows measured while the load
# average was above 1 say "noisy"; do not quote them.
#   bench/run-all.sh [BUILD_DIR]        (default build/release; RUNS=n)
# BENCH_BIG=1 adds the deploys of a million files (minutes, GBs of disk).
set -euo pipefail
cd "$(dirname "$0")/.."
export BENCH_BUILD=${1:-build/release}
export BENCH_SUMMARY
BENCH_SUMMARY=$(mktemp)
trap 'rm -f "$BENCH_SUMMARY"' EXIT

cmake --preset release -B "$BENCH_BUILD" >/dev/null
cmake --build "$BENCH_BUILD" -j2 >/dev/null

benches=(manifest upload logs repeat_deploy git_status)
if [ "${BENCH_BIG:-0}" = 1 ]; then
  benches+=(big_deploy)
fi
for bench in "${benches[@]}"; do
  echo "== $bench"
  bench/$bench.sh
  echo
done

python3 - "$BENCH_SUMMARY" <<'PY'
import sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1])]
head = ["benchmark", "kmr", "reference", "reference time", "result", "goal",
        "", "load before -> after"]
widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
for r in [head] + rows:
    print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
if any("noisy" in r[6] for r in rows):
    print("\nnoisy: measured with a load average above 1; run again on a "
          "quiet machine (below 0.5) before quoting these figures")
PY
