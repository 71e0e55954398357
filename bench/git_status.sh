#!/usr/bin/env bash
# The repeat deploy of 100,000 unchanged small files beside `git status
# --porcelain` on the same tree, committed, runs interleaved (bench/timing.py):
#   kmr  kmr deploy --prebuilt TREE on the local emulator over HTTP, every
#        content stored and the hash cache warm (a deploy before the runs)
#   git  git status --porcelain with the tree as work tree, everything
#        committed and the index fresh
# Both stat every file; git also reads its index with several threads. The
# goal compares CPU time (user + system): kmr's at most git's. The wall time
# includes the emulator's work on the deployment and is only reported.
# Usage: bench/git_status.sh [TREES_DIR]   (RUNS=n; BENCH_SETTLE=s, the
# longest wait for the set-up's load to decay before the runs, default 180)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

trees=$(realpath -m "${1:-build/bench-trees}")
runs=${RUNS:-10}
bench/make-trees.sh "$trees"
tree=$trees/small
SCHEME=http
source bench/emulator.bash
bench_emulator git-status
mkdir -p "$work/project"
cd "$work/project"
"$kmr" login >/dev/null
"$kmr" link --name bench >/dev/null

# The git side: a repository beside the tree (the tree itself is left as it
# is), every file committed and the index refreshed.
git_dir=$work/tree.git
git() { command git --git-dir="$git_dir" --work-tree="$tree" "$@"; }
git init -q
git -c core.autocrlf=false add -A
git -c user.name=bench -c user.email=bench@localhost commit -q -m tree
git update-index --refresh >/dev/null
[ -z "$(git status --porcelain)" ] ||
  { echo "git_status: the committed tree is not clean" >&2; exit 1; }

# Stores every content and fills the hash cache.
XDG_CACHE_HOME=$work/cache "$kmr" deploy --prebuilt "$tree" >/dev/null

python3 "$root/bench/timing.py" --runs "$runs" --warmup 1 \
  --settle "${BENCH_SETTLE:-180}" --json "$out/git-status.json" \
  --cmd kmr "XDG_CACHE_HOME=$work/cache $kmr deploy --prebuilt $tree" \
  --cmd git "git --git-dir=$git_dir --work-tree=$tree status --porcelain"

cd "$root"
python3 - "$out/git-status.json" <<'PY'
import sys
exec(open("bench/summary.py").read())
timing = load_timing(sys.argv[1])
by = {r["command"]: r for r in timing["results"]}
kmr, git = by["kmr"], by["git"]
ratio = kmr["cpu_median"] / git["cpu_median"]
verdict = "met" if ratio <= 1.0 else "MISSED"
print(f"repeat deploy of 100,000 files vs git status --porcelain: CPU "
      f"{kmr['cpu_median']:.3f} s vs {git['cpu_median']:.3f} s, ratio "
      f"{ratio:.2f} (goal <= 1.0) {verdict}")
summary("repeat deploy 100,000 files (CPU)", kmr["cpu_median"],
        "git status --porcelain (CPU)", git["cpu_median"], f"{ratio:.2f}x",
        "<= 1.0", verdict, timing)
PY
