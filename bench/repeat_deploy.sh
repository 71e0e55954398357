#!/usr/bin/env bash
# A repeat deploy of an unchanged tree, with the hash cache and without it,
# on the local emulator, for both synthetic trees of make-trees.sh:
#   cached   kmr deploy --prebuilt TREE, its cache kept from the run before
#   emptied  the same deploy after the cache directory was emptied
# Every content is stored before the runs, so neither uploads anything; the
# page cache is warm after the first deploy. Runs alternate (cached, emptied,
# cached, ...), so that drift in the machine's load hits both alike. Prints
# the load average before and after, the medians and their ratio; a result
# taken with a load above 1 before is marked "noisy". Run on a quiet machine.
# Usage: bench/repeat_deploy.sh [TREES_DIR]   (RUNS=n, SCHEME=http|https)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

trees=$(realpath -m "${1:-build/bench-trees}")
runs=${RUNS:-5}
bench/make-trees.sh "$trees"
source bench/emulator.bash
bench_emulator repeat
mkdir -p "$work/project"
cd "$work/project"
"$kmr" login >/dev/null
"$kmr" link --name bench >/dev/null

# One run of kmr deploy --prebuilt TREE with the cache in DIR; appends
# "<label> <wall> <user> <system>" (seconds) to FILE. On the small tree
# the emulator's work on 100,000 entries weighs in the wall time; the CPU time
# is kmr's alone.
deploy_once() { # LABEL TREE DIR FILE
  XDG_CACHE_HOME=$3 /usr/bin/time -f "%e %U %S" -o "$work/time.txt" \
    "$kmr" deploy --prebuilt "$2" >"$work/last.txt"
  grep -q '^uploaded 0 new files' "$work/last.txt" ||
    { echo "a repeat deploy uploaded contents:" >&2; cat "$work/last.txt" >&2; exit 1; }
  echo "$1 $(cat "$work/time.txt")" >>"$4"
}

load_before=$(cut -d' ' -f1 /proc/loadavg)
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for tree in large small; do
  cached=$work/cache-cached
  emptied=$work/cache-emptied
  results=$out/repeat-$tree.txt
  # Stores every content, warms the page cache and fills the kept cache.
  XDG_CACHE_HOME=$cached "$kmr" deploy --prebuilt "$trees/$tree" >/dev/null
  deploy_once warmup "$trees/$tree" "$cached" /dev/null
  : >"$results"
  for _ in $(seq "$runs"); do
    deploy_once cached "$trees/$tree" "$cached" "$results"
    rm -rf "$emptied"
    deploy_once emptied "$trees/$tree" "$emptied" "$results"
  done
done
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"

cd "$root"
python3 - "$out" "$load_before" <<'PY'
import statistics, sys
out, load_before = sys.argv[1], float(sys.argv[2])
noisy = load_before > 1
exec(open("bench/summary.py").read())
names = {"large": "1,000 x 1 MiB", "small": "100,000 small files"}
for tree in ("large", "small"):
    wall = {"cached": [], "emptied": []}
    cpu = {"cached": [], "emptied": []}
    for line in open(f"{out}/repeat-{tree}.txt"):
        kind, seconds, user, system = line.split()
        wall[kind].append(float(seconds))
        cpu[kind].append(float(user) + float(system))
    cached = statistics.median(wall["cached"])
    emptied = statistics.median(wall["emptied"])
    speedup = emptied / cached
    if tree == "large":
        goal, verdict = ">= 5x", "met" if speedup >= 5 else "MISSED"
    else:
        goal, verdict = "(reported)", ""
    if noisy:
        verdict = (verdict + " noisy").strip()
    print(f"repeat deploy of {names[tree]}, nothing missing "
          f"(median of {len(wall['cached'])}; wall, kmr CPU):")
    print(f"  with the cache          {cached:.3f} s  "
          f"{statistics.median(cpu['cached']):.3f} s")
    print(f"  cache directory emptied {emptied:.3f} s  "
          f"{statistics.median(cpu['emptied']):.3f} s")
    print(f"  speed-up                {speedup:.1f}x  goal {goal} {verdict}")
    summary(f"repeat deploy {names[tree]}", cached, "cache emptied", emptied,
            f"{speedup:.1f}x faster", goal, verdict)
if noisy:
    print(f"noisy: load average {load_before} before the runs (above 1)")
PY
