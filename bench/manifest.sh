#!/usr/bin/env bash
# Manifest build against plain hashing, side by side, on the synthetic trees
# of make-trees.sh:
#   manifest   build/manifest-release/bench/manifest_bench TREE
#   reference  find TREE -type f -print0 | xargs -0 openssl dgst -sha256
# Prints the median of each (runs interleaved by bench/timing.py), their
# ratio, and the peak memory of the manifest build on the 100,000-file tree,
# with the goals and the load average before and after beside them.
# Usage: bench/manifest.sh [TREES_DIR]   (RUNS=n sets the number of runs)
#
# Run it on a quiet machine (load average below 0.5); a result whose load
# average before was above 1 is marked noisy.
#
# PRIORITY=1 (root only) runs everything in a session of its own whose
# scheduling group and processes get the highest priority. On a machine busy
# with other work both sides then see the idle cores they would see on a
# quiet one; without it, the measured times mostly tell how busy it is.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ "${PRIORITY:-0}" = 1 ] && [ -z "${KMR_BENCH_RAISED:-}" ]; then
  export KMR_BENCH_RAISED=1
  exec setsid bash -c 'echo -19 >/proc/$$/autogroup && exec nice -n -19 "$0" "$@"' \
    "$0" "$@"
fi

trees=${1:-build/bench-trees}
runs=${RUNS:-10}
build=${BENCH_BUILD:-build/release}
out=$build/bench-results
mkdir -p "$out"

cmake --preset release -B "$build" >/dev/null
cmake --build "$build" --target manifest_bench -j2 >/dev/null
bench/make-trees.sh "$trees"
bin=$build/bench/manifest_bench

echo "priority raised: ${KMR_BENCH_RAISED:-no}"
for tree in large small; do
  # Both sides must see the same files.
  files=$(find "$trees/$tree" -type f | wc -l)
  "$bin" "$trees/$tree" | grep -q "^$files files," ||
    { echo "manifest and find disagree on $trees/$tree" >&2; exit 1; }
  echo "$tree tree:"
  python3 bench/timing.py --runs "$runs" --warmup 2 --json "$out/$tree.json" \
    --cmd manifest "$(printf %q "$bin") $(printf %q "$trees/$tree")" \
    --shell reference "find $(printf %q "$trees/$tree") -type f -print0 | xargs -0 openssl dgst -sha256 >/dev/null" \
    | tee "$out/$tree.txt"
done

python3 - "$out" "$bin" "$trees/small" "$root/bench" <<'PY'
import json, resource, subprocess, sys

out, binary, small, bench = sys.argv[1:5]
sys.path.insert(0, bench)
from summary import summary
goals = {"large": 1.5, "small": 1.0}
print(f"{'tree':6} {'manifest':>10} {'reference':>10} {'ratio':>7}  goal")
for tree, goal in goals.items():
    with open(f"{out}/{tree}.json") as f:
        timing = json.load(f)
    results = {r["command"]: r for r in timing["results"]}
    ours = results["manifest"]["median"]
    ref = results["reference"]["median"]
    ratio = ref / ours
    verdict = "met" if ratio >= goal else "MISSED"
    noisy = "  noisy" if timing["noisy"] else ""
    print(f"{tree:6} {ours:9.3f}s {ref:9.3f}s {ratio:6.2f}x  >= {goal}x {verdict}{noisy}")
    summary(f"manifest, {tree} tree", ours, "find | xargs openssl dgst", ref,
            f"{ratio:.2f}x faster", f">= {goal}x faster", verdict, timing)

# Peak resident memory of the manifest build, the highest of three runs.
peak = 0
for _ in range(3):
    subprocess.run([binary, small], check=True, stdout=subprocess.DEVNULL)
    peak = max(peak, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
mib = peak / 1024
print(f"peak memory, small tree: {mib:.1f} MiB  < 80 MiB "
      f"{'met' if mib < 80 else 'MISSED'}")
summary("manifest peak memory, 100,000 files", None, "", None,
        f"{mib:.1f} MiB", "< 80 MiB", "met" if mib < 80 else "MISSED")
PY
