#!/usr/bin/env bash
# Repeat deploys and the hash cache: the cache is kept private under the
# user's cache directory, a file rewritten with the same size right after a
# deploy is still sent anew, and a damaged or unusable cache changes nothing
# a deploy prints.
source "$(dirname "$0")/common.sh"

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
echo ok
