#!/usr/bin/env bash
# Repeat deploys and the hash cache: the cache is kept private under the
# user's cache directory, a file rewritten with the same size right after a
# deploy is still sent anew, a damaged or unusable cache changes nothing a
# deploy prints, a wrong entry never puts other bytes under its hash, and a
# cache in a directory open to other users is not read.
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/faults_lib.bash"

cd "$PROJECT_DIR"
login_and_link --name cached
unset XDG_CACHE_HOME
mkdir site
printf 'first a\n' >site/a.txt
printf 'first b\n' >site/b.txt
# Old enough to be remembered by the next deploy.
sleep 3.5

run_kmr deploy --prebuilt site
expect_status 0
expect_out_match "hashed 2 files
uploaded 2 new files, 0 already stored
preview deployment ready: .+"
caches=("$HOME"/.cache/kelmora/*.hashes)
[ -f "${caches[0]}" ] && [ ${#caches[@]} = 1 ] || fail "no cache file: ${caches[*]}"
[ "$(stat -c %a "$HOME/.cache/kelmora")" = 700 ] || fail "cache directory not 0700"
[ "$(stat -c %a "${caches[0]}")" = 600 ] || fail "cache file not 0600"

# Same size, same second: the new contents are what is deployed.
printf 'later a\n' >site/a.txt
run_kmr deploy --prebuilt site
expect_status 0
expect_out_match "hashed 2 files
uploaded 1 new files, 1 already stored
preview deployment ready: .+"
url=$(tail -n 1 <<<"$OUT" | sed 's/^[a-z]* deployment ready: //')
[ "$(emu_curl "${url}a.txt")" = "later a" ] || fail "a.txt is served stale"

# A damaged cache is rebuilt; an unusable cache directory is passed over.
head -c 300 /dev/urandom >"${caches[0]}"
run_kmr deploy --prebuilt site
expect_status 0
expect_err ""
expect_out_match "hashed 2 files
uploaded 0 new files, 2 already stored
preview deployment ready: .+"
printf 'not a directory\n' >"$E2E_DIR/blocked"
XDG_CACHE_HOME=$E2E_DIR/blocked run_kmr deploy --prebuilt site
expect_status 0
expect_err ""
expect_out_match "hashed 2 files
uploaded 0 new files, 2 already stored
preview deployment ready: .+"

# An absolute $XDG_CACHE_HOME is where the cache goes.
XDG_CACHE_HOME=$E2E_DIR/xdg run_kmr deploy --prebuilt site
expect_status 0
compgen -G "$E2E_DIR/xdg/kelmora/*.hashes" >/dev/null ||
  fail "no cache under \$XDG_CACHE_HOME"
# A cache entry made by hand, naming other contents for a.txt under its true
# stamp, written an hour ahead so that it is trusted: the upload finds that
# the bytes do not match and stops before the last one, so the service never
# stores them under that name. The same cache in a directory that other
# users may write to is not read at all.
poison_cache() {
  "$E2E_PYTHON" - "$HOME/.cache/kelmora" <<'PY'
import hashlib, os, struct, sys, time
cache_dir = sys.argv[1]
root = os.path.join(os.getcwd(), "site")
def text(value):
    data = value.encode()
    return struct.pack("<I", len(data)) + data
wrong = hashlib.sha256(b"never stored\n")
entries = b""
for key in ("/a.txt", "/b.txt"):
    st = os.stat(root + key)
    with open(root + key, "rb") as f:
        digest = wrong if key == "/a.txt" else hashlib.sha256(f.read())
    entries += text(key) + struct.pack("<qqqQQ", st.st_size, st.st_mtime_ns,
        st.st_ctime_ns, st.st_ino, st.st_dev) + digest.digest()
def checksum(data):
    # the cache's own damage check: 64-bit words mixed in by multiplication
    full, mul = (1 << 64) - 1, 0x9E3779B97F4A7C15
    total = 0x6A09E667F3BCC909 ^ len(data)
    def mix(word):
        nonlocal total
        total = ((total ^ word) * mul) & full
        total ^= total >> 29
    whole = len(data) - len(data) % 8
    for at in range(0, whole, 8):
        mix(int.from_bytes(data[at:at + 8], "little"))
    mix(int.from_bytes(data[whole:], "little"))
    total ^= total >> 32
    return (total * mul) & full
data = b"kmrhashc" + struct.pack("<I", 2) + text(root) + struct.pack("<Q", 2)
data += entries
data += struct.pack("<Q", checksum(data))
path = os.path.join(cache_dir, hashlib.sha256(root.encode()).hexdigest() + ".hashes")
with open(path, "wb") as f:
    f.write(data)
os.chmod(path, 0o600)
os.utime(path, (time.time() + 3600,) * 2)
print(wrong.hexdigest())
PY
}
wrong=$(poison_cache)
journal_reset
run_kmr deploy --prebuilt site
expect_status 1
expect_out "hashed 2 files"
expect_err "error: uploading site/a.txt: site/a.txt changed while it was uploaded"
[ "$(count_requests POST /v1/projects/)" = 0 ] || fail "a deployment was created"
[ -z "$(whole_uploads "$wrong")" ] || fail "a whole body reached the service"
poison_cache >/dev/null
chmod 0777 "$HOME/.cache/kelmora"
run_kmr deploy --prebuilt site
expect_status 0
expect_err ""
expect_out_match "hashed 2 files
uploaded 0 new files, 2 already stored
preview deployment ready: .+"
[ "$(stat -c %a "$HOME/.cache/kelmora")" = 700 ] || fail "cache directory not 0700"

# This machine's clock a minute ahead of the file system's (a network file
# system, a virtual machine whose clock drifted): files the file system
# stamped a moment ago are not remembered, since a rewrite within the same
# tick would keep their stamps. The file system's own time decides.
cached_entries() { # the number of entries in the cache of directory $1
  "$E2E_PYTHON" - "$HOME/.cache/kelmora" "$(cd "$1" && pwd)" <<'PY'
import hashlib, os, struct, sys
root = sys.argv[2].encode()
path = os.path.join(sys.argv[1], hashlib.sha256(root).hexdigest() + ".hashes")
with open(path, "rb") as f:
    data = f.read()
at = 8 + 4 + 4 + len(root)
print(struct.unpack("<Q", data[at:at + 8])[0])
PY
}
if command -v faketime >/dev/null; then
  mkdir fresh
  printf 'just written\n' >fresh/new.txt
  printf 'just written too\n' >fresh/other.txt
  STATUS=0
  # Only kmr's clock moves: the times of files stay the file system's.
  # faketime is preloaded ahead of a sanitized kmr's runtime, which the
  # runtime then has to be told to accept.
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
  NO_FAKE_STAT=1 FAKETIME_DONT_FAKE_MONOTONIC=1 timeout -k 5 "$KMR_E2E_TIMEOUT" \
    faketime -f +60s "$KMR" deploy --prebuilt fresh >"$E2E_DIR/kmr.out" \
    2>"$E2E_DIR/kmr.err" </dev/null || STATUS=$?
  collect_kmr
  expect_status 0
  expect_out_match "hashed 2 files
uploaded 2 new files, 0 already stored
preview deployment ready: .+"
  [ "$(cached_entries fresh)" = 0 ] ||
    fail "files stamped a moment ago were remembered by a clock ahead"
else
  echo "faketime is not installed (scripts/install-deps.sh test): clock ahead not tried" >&2
fi

echo ok
