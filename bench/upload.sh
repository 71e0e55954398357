#!/usr/bin/env bash
# kmr deploy against plain parallel curl, side by side, on the local emulator:
#   kmr        kmr deploy --prebuilt of N files of 4 KiB, every content missing
#   curl       curl --parallel --parallel-max 16 PUTting the same files to the
#              same upload URLs with the same key
# Storage is emptied before every run of either, and the runs alternate
# (bench/timing.py). Then a second deploy of the same tree (nothing missing)
# and the peak memory of a full deploy. Prints the medians, their ratio and
# the goal beside it, with the load average before and after.
# Usage: bench/upload.sh [N]   (RUNS=n runs per command, SCHEME=http|https)
#
# Run it on a quiet machine (load average below 0.5); a result whose load
# average before was above 1 is marked noisy.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

count=${1:-2000}
runs=${RUNS:-10}
source bench/emulator.bash
bench_emulator upload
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

python3 "$root/bench/timing.py" --runs "$runs" --warmup 1 --prepare "$drop" \
  --json "$out/upload.json" --cmd kmr "$(printf %q "$kmr") deploy --prebuilt" \
  --cmd curl "$curl_cmd" | tee "$out/upload.txt"
python3 "$root/bench/timing.py" --runs "$runs" --warmup 1 \
  --json "$out/second.json" --cmd "kmr second deploy" "$(printf %q "$kmr") deploy --prebuilt" \
  | tee "$out/second.txt"

# Peak resident memory of a full deploy, as the kernel counts it.
ctl /_emulator/storage/drop
peak_kb=$(python3 -c '
import resource, subprocess, sys
subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' \
  "$kmr" deploy --prebuilt)

python3 - "$out" "$count" "$scheme" "$peak_kb" "$root/bench" <<'PY'
import sys
out, count, scheme, peak_kb, bench = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5]
sys.path.insert(0, bench)
from summary import load_timing, summary
first_timing = load_timing(f"{out}/upload.json")
second_timing = load_timing(f"{out}/second.json")
first = {r["command"]: r["median"] for r in first_timing["results"]}
second = second_timing["results"][0]["median"]
ratio = first["kmr"] / first["curl"]
verdict = "met" if ratio <= 1.15 else "MISSED"
print(f"{count} files of 4 KiB over {scheme}, all missing (median):")
print(f"  kmr deploy --prebuilt  {first['kmr']:.3f} s")
print(f"  curl --parallel 16     {first['curl']:.3f} s")
print(f"  ratio kmr/curl         {ratio:.2f}  (goal <= 1.15: {verdict})"
      + ("  noisy" if first_timing["noisy"] else ""))
print(f"second deploy, nothing missing: {second:.3f} s")
print(f"peak memory of a full deploy: {peak_kb / 1024:.1f} MiB")
summary(f"deploy {count} x 4 KiB, all missing ({scheme})", first["kmr"],
        "curl --parallel-max 16", first["curl"], f"{ratio:.2f}x the time",
        "<= 1.15x", verdict, first_timing)
summary("second deploy, nothing missing", second, "", None, "", "", "",
        second_timing)
summary("deploy peak memory", None, "", None, f"{peak_kb / 1024:.1f} MiB", "", "")
PY
