#!/usr/bin/env bash
# Deploys of a million small files on the local emulator over HTTP, for two
# trees made once in TREES_DIR (1000 folders of 1000 files each):
#   same      every file holds the same bytes (one content to store)
#   distinct  every file holds bytes of its own (a million contents)
# For each: the first deploy (empty hash cache, nothing stored) and a repeat
# (cache warm, everything stored), with wall time, kmr's CPU time and kmr's
# peak resident memory (/usr/bin/time). Goals: peak memory at most 300 MB,
# and a repeat at least 5 times faster than the first. Takes minutes and a
# few GB of disk; run-all.sh runs it only with BENCH_BIG=1.
# Usage: bench/big_deploy.sh [TREES_DIR]   (BENCH_SETTLE=s, the longest wait
# for the load to decay before the runs, default 180)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

trees=$(realpath -m "${1:-build/bench-trees}")
for kind in same distinct; do
  if [ ! -e "$trees/million-$kind.complete" ]; then
    echo "big_deploy: making $trees/million-$kind (1,000,000 files)" >&2
    rm -rf "$trees/million-$kind"
    python3 - "$trees/million-$kind" "$kind" <<'PY'
import os, sys
root, kind = sys.argv[1], sys.argv[2]
for d in range(1000):
    folder = os.path.join(root, f"d{d:03d}")
    os.makedirs(folder)
    for f in range(1000):
        data = b"same\n" if kind == "same" else f"{d}/{f}\n".encode()
        with open(os.path.join(folder, f"file{f:03d}.txt"), "wb") as out:
            out.write(data)
PY
    touch "$trees/million-$kind.complete"
  fi
done

SCHEME=http
source bench/emulator.bash
bench_emulator big
mkdir -p "$work/project"
cd "$work/project"
"$kmr" login >/dev/null
"$kmr" link --name bench >/dev/null

results=$out/big-deploy.txt
: >"$results"
# Making the trees raises the load: wait up to BENCH_SETTLE seconds (default
# 180) for the one-minute load average to fall below 0.5.
deadline=$((SECONDS + ${BENCH_SETTLE:-180}))
while awk '{ exit !($1 >= 0.5) }' /proc/loadavg && [ "$SECONDS" -lt "$deadline" ]; do
  sleep 5
done
load_before=$(cut -d' ' -f1 /proc/loadavg)
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for kind in same distinct; do
  for run in first repeat; do
    XDG_CACHE_HOME=$work/cache-$kind /usr/bin/time -f "%e %U %S %M" \
      -o "$work/time.txt" "$kmr" deploy --prebuilt "$trees/million-$kind" \
      >"$work/last.txt"
    echo "$kind $run $(cat "$work/time.txt")" >>"$results"
    echo "  $kind $run: $(tail -1 "$results")"
  done
done
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"

cd "$root"
python3 - "$results" "$load_before" <<'PY'
import sys
exec(open("bench/summary.py").read())
runs = {}
for line in open(sys.argv[1]):
    kind, run, wall, user, system, rss_kb = line.split()
    runs[(kind, run)] = (float(wall), float(user) + float(system),
                         int(rss_kb) / 1024)
noisy = float(sys.argv[2]) > 1
for kind in ("same", "distinct"):
    first, repeat = runs[(kind, "first")], runs[(kind, "repeat")]
    peak = max(first[2], repeat[2])
    speedup = first[0] / repeat[0]
    mem = "met" if peak <= 300 else "MISSED"
    fast = "met" if speedup >= 5 else "MISSED"
    extra = " noisy" if noisy else ""
    print(f"million files, {kind} contents: first {first[0]:.1f} s "
          f"(CPU {first[1]:.1f} s), repeat {repeat[0]:.1f} s "
          f"(CPU {repeat[1]:.1f} s), {speedup:.1f}x; peak RSS "
          f"{peak:.0f} MB (goal <= 300) {mem}{extra}")
    summary(f"first deploy 1,000,000 files, {kind} (peak {peak:.0f} MB)",
            first[0], "repeat", repeat[0], f"{speedup:.1f}x faster",
            ">= 5x, <= 300 MB", f"{fast}/{mem}{extra}")
PY
