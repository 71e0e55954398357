#!/usr/bin/env bash
# Following a long build log: `kmr logs ID` against `curl -sN` of the same
# event stream, both to /dev/null, side by side with hyperfine. kmr parses
# and formats every line (local time of day, message); curl only copies.
#
#   bench/logs.sh [BUILD_DIR] [LINES]     (defaults: build/release, 1000000)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-${BENCH_BUILD:-build/release}}
lines=${2:-1000000}
kmr="$build/kmr"
[ -x "$kmr" ] || { echo "no kmr in $build; build the release preset first" >&2; exit 1; }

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

c++ -std=c++17 -O2 -o "$work/logs_server" bench/logs_server.cpp
"$work/logs_server" "$lines" >"$work/port" &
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

hyperfine --style basic --warmup 1 --runs "${RUNS:-10}" \
  --export-json "$work/logs.json" \
  -n curl "curl -sN --noproxy '*' -H 'Accept: text/event-stream' '$url/v1/deployments/$id/logs' >/dev/null" \
  -n kmr "HOME='$work/home' '$kmr' logs $id >/dev/null"

python3 - "$work/logs.json" "$lines" <<'PY'
import json, sys
path, lines = sys.argv[1], int(sys.argv[2])
with open(path) as f:
    results = {r["command"]: r["median"] for r in json.load(f)["results"]}
ratio = results["kmr"] / results["curl"]
print(f"{lines} log lines: kmr {results['kmr']:.3f} s, curl {results['curl']:.3f} s, "
      f"ratio {ratio:.2f} (goal <= 1.5: {'met' if ratio <= 1.5 else 'MISSED'})")
exec(open("bench/summary.py").read())
summary(f"logs, {lines} lines to /dev/null", results["kmr"], "curl -sN",
        results["curl"], f"{ratio:.2f}x the time", "<= 1.5x",
        "met" if ratio <= 1.5 else "MISSED")
PY
