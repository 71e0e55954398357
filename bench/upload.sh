#!/usr/bin/env bash
# kmr deploy against plain parallel curl, side by side, on the local emulator:
#   kmr        kmr deploy --prebuilt of N files of 4 KiB, every content missing
#   curl       curl --parallel --parallel-max 16 PUTting the same files to the
#              same upload URLs with the same key
# Storage is emptied before every run of either. Then a second deploy of the
# same tree (nothing missing) and the peak memory of a full deploy. Prints
# the medians (hyperfine), their ratio and the goal beside it.
# Usage: bench/upload.sh [N]   (RUNS=n runs per command, SCHEME=http|https)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

count=${1:-2000}
runs=${RUNS:-10}
scheme=${SCHEME:-https}
build=${BENCH_BUILD:-build/release}
out=$root/$build/bench-results
mkdir -p "$out"

cmake --preset release -B "$build" >/dev/null
cmake --build "$build" --target kmr kelmora-emulator -j2 >/dev/null
kmr=$root/$build/kmr
emulator=$root/$build/emulator/kelmora-emulator

work=$(mktemp -d "${TMPDIR:-/tmp}/kmr-upload-bench.XXXXXX")
emu_pid=""
cleanup() {
  if [ -n "$emu_pid" ]; then
    kill "$emu_pid" 2>/dev/null || true
    wait "$emu_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

tls=()
if [ "$scheme" = https ]; then
  tls=(--tls --ca-file "$work/ca.pem")
  export SSL_CERT_FILE="$work/ca.pem"
fi
"$emulator" --port 0 --url-file "$work/url" --auto-approve "${tls[@]}" \
  >"$work/emulator.log" 2>&1 &
emu_pid=$!
for _ in $(seq 200); do
  [ -s "$work/url" ] && break
  sleep 0.05
done
url=$(head -n 1 "$work/url")
export HOME="$work/home" KMR_API_URL="$url" KMR_AUTH_URL="$url"
mkdir -p "$HOME"
curl_tls=()
[ "$scheme" = https ] && curl_tls=(--cacert "$SSL_CERT_FILE")
ctl() { curl -sS --fail --noproxy '*' "${curl_tls[@]}" -X POST "$url$1" >/dev/null; }

# N distinct files of 4 KiB in 20 directories.
tree=$work/tree
python3 - "$tree" "$count" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    d = os.path.join(root, "dir%02d" % (i % 20))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "file%05d.bin" % i), "wb") as f:
        f.write(os.urandom(4096))
PY
cd "$tree"
"$kmr" login >/dev/null
"$kmr" link --name bench >/dev/null
key=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["key"])' \
  "$HOME/.config/kelmora/auth.json")

# The upload URLs kmr would get, as a curl config: one PUT per file.
find . -path ./.kelmora -prune -o -type f -print | sort >"$work/files"
python3 - "$work/files" "$work/curl.cfg" "$url" "$key" "${SSL_CERT_FILE:-}" <<'PY'
import hashlib, json, sys, urllib.request, ssl
files, cfg, base, key, ca = sys.argv[1:6]
paths = [p.strip() for p in open(files)]
hashes = {hashlib.sha256(open(p, "rb").read()).hexdigest(): p for p in paths}
req = urllib.request.Request(
    base + "/v1/files/upload-urls",
    data=json.dumps({"hashes": sorted(hashes)}).encode(),
    headers={"Authorization": "Bearer " + key,
             "Content-Type": "application/json"})
ctx = ssl.create_default_context(cafile=ca) if ca else None
urls = json.load(urllib.request.urlopen(req, context=ctx))["urls"]
with open(cfg, "w") as out:
    for h, p in hashes.items():
        u = urls[h]["url"]
        if "://" not in u:
            u = base + u
        out.write(f'url = "{u}"\nupload-file = "{p}"\noutput = "/dev/null"\n')
PY
curl_cmd="curl -sS --no-progress-meter --fail --noproxy '*' ${curl_tls[*]} --parallel --parallel-max 16 \
-H 'Authorization: Bearer $key' -H 'Content-Type: application/octet-stream' -H 'Expect:' \
-K $work/curl.cfg"
drop="curl -sS --fail --noproxy '*' ${curl_tls[*]} -X POST $url/_emulator/storage/drop"

# curl must really store everything: a deploy right after finds nothing missing.
ctl /_emulator/storage/drop
eval "$curl_cmd"
check=$("$kmr" deploy --prebuilt)
grep -q "^uploaded 0 new files, $count already stored$" <<<"$check" ||
  { printf 'curl did not store every file:\n%s\n' "$check" >&2; exit 1; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
hyperfine --style basic --warmup 1 --runs "$runs" --prepare "$drop" \
  --export-json "$out/upload.json" \
  -n kmr "$kmr deploy --prebuilt" -n curl "$curl_cmd" >"$out/upload.txt"
hyperfine --style basic --warmup 1 --runs "$runs" \
  --export-json "$out/second.json" \
  -n "kmr second deploy" "$kmr deploy --prebuilt" >"$out/second.txt"
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"

ctl /_emulator/storage/drop
/usr/bin/time -v "$kmr" deploy --prebuilt 2>"$work/time.txt" >/dev/null
peak_kb=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")

python3 - "$out" "$count" "$scheme" "$peak_kb" <<'PY'
import json, sys
out, count, scheme, peak_kb = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
def medians(name):
    with open(f"{out}/{name}.json") as f:
        return {r["command"]: r["median"] for r in json.load(f)["results"]}
first = medians("upload")
second = medians("second")["kmr second deploy"]
ratio = first["kmr"] / first["curl"]
print(f"{count} files of 4 KiB over {scheme}, all missing (median):")
print(f"  kmr deploy --prebuilt  {first['kmr']:.3f} s")
print(f"  curl --parallel 16     {first['curl']:.3f} s")
print(f"  ratio kmr/curl         {ratio:.2f}  (goal <= 1.2: "
      f"{'met' if ratio <= 1.2 else 'MISSED'})")
print(f"second deploy, nothing missing: {second:.3f} s")
print(f"peak memory of a full deploy: {peak_kb / 1024:.1f} MiB")
exec(open("bench/summary.py").read())
summary(f"deploy {count} x 4 KiB, all missing ({scheme})", first["kmr"],
        "curl --parallel-max 16", first["curl"], f"{ratio:.2f}x the time",
        "<= 1.2x", "met" if ratio <= 1.2 else "MISSED")
summary("second deploy, nothing missing", second, "", None, "", "", "")
summary("deploy peak memory", None, "", None, f"{peak_kb / 1024:.1f} MiB", "", "")
PY
