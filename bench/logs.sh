#!/usr/bin/env bash
# Following a long build log: `kmr logs ID` against `curl -sN` of the same
# event stream, both to /dev/null, runs interleaved (bench/timing.py). kmr
# parses and formats every line (local time of day, message); curl only
# copies. The stream (bench/logs_server.cpp) varies like a real one: members
# in any order, the id line first or last, messages of every length, stderr
# among stdout.
#
#   bench/logs.sh [BUILD_DIR] [LINES]     (defaults: build/release, 1000000)
#
# Run it on a quiet machine (load average below 0.5): other work slows both
# sides alike and shrinks the ratio toward 1. A result whose load average
# before was above 1 is marked noisy.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-${BENCH_BUILD:-build/release}}
lines=${2:-1000000}
runs=${RUNS:-10}

cmake --preset release -B "$build" >/dev/null
cmake --build "$build" --target kmr logs_server -j2 >/dev/null
kmr=$root/$build/kmr
server=$root/$build/bench/logs_server

work=$(mktemp -d "${TMPDIR:-/tmp}/kmr-bench-logs.XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"$server" "$lines" >"$work/port" &
server_pid=$!
for _ in $(seq 600); do [ -s "$work/port" ] && break; sleep 0.05; done
[ -s "$work/port" ] || { echo "the stream server did not start" >&2; exit 1; }
url="http://127.0.0.1:$(head -n 1 "$work/port")"

# Credentials of a throw-away home; a 26-character id needs no lookup.
id=01HBENCHMARKDEPLOYMENT0001
mkdir -p "$work/home/.config/kelmora"
printf '{"api_url":"%s","auth_url":"%s","key":"bench"}' "$url" "$url" \
  >"$work/home/.config/kelmora/auth.json"

# Both must see the whole stream: kmr prints one line per event.
got=$(HOME="$work/home" "$kmr" logs "$id" | wc -l)
[ "$got" -eq "$lines" ] || { echo "kmr printed $got lines, want $lines" >&2; exit 1; }

python3 bench/timing.py --runs "$runs" --warmup 1 --json "$work/logs.json" \
  --cmd kmr "HOME=$(printf %q "$work/home") $(printf %q "$kmr") logs $id" \
  --cmd curl "curl -sN --noproxy '*' -H 'Accept: text/event-stream' $url/v1/deployments/$id/logs"

python3 - "$work/logs.json" "$lines" "$root/bench" <<'PY'
import sys
path, lines, bench = sys.argv[1], int(sys.argv[2]), sys.argv[3]
sys.path.insert(0, bench)
from summary import load_timing, summary
timing = load_timing(path)
results = {r["command"]: r["median"] for r in timing["results"]}
ratio = results["kmr"] / results["curl"]
noisy = " (noisy)" if timing["noisy"] else ""
print(f"{lines} log lines: kmr {results['kmr']:.3f} s, curl {results['curl']:.3f} s, "
      f"ratio {ratio:.2f} (reported: kmr reads every line, curl only copies){noisy}")
summary(f"logs, {lines} lines to /dev/null", results["kmr"], "curl -sN",
        results["curl"], f"{ratio:.2f}x the time", "reported", "", timing)
PY
