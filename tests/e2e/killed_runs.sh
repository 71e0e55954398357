#!/usr/bin/env bash
# Runs killed at the moment they put a file in place (strace makes the
# rename deliver SIGKILL): login, link and a deploy each leave their
# temporary file (the credentials' one holding a live key). Once such a
# file is old enough to be no running command's, the next save of the same
# file removes it; a fresh one is left alone.
source "$(dirname "$0")/common.sh"

if ! command -v strace >/dev/null; then
  echo "skipped: strace is not installed (scripts/install-deps.sh test installs it)" >&2
  exit 77
fi

config_dir="$HOME/.config/kelmora"
cache_dir="$HOME/.cache/kelmora"
unset XDG_CACHE_HOME
cd "$PROJECT_DIR"

# Runs kmr killed at its first rename.
# (In a subshell of its own, whose report of the kill goes nowhere.)
run_killed() {
  STATUS=0
  (timeout -k 5 "$KMR_E2E_TIMEOUT" strace -f -o /dev/null \
    -e trace=rename,renameat,renameat2 \
    -e inject=rename,renameat,renameat2:signal=SIGKILL \
    "$KMR" "$@" >"$E2E_DIR/kmr.out" 2>"$E2E_DIR/kmr.err" </dev/null; exit $?) \
    2>/dev/null || STATUS=$?
  [ "$STATUS" = 137 ] || fail "kmr $* was not killed (status $STATUS)"
  collect_kmr
}
# The temporary files matching the glob $1, one per line.
left() { compgen -G "$1" || true; }

# Killed while saving the credentials: a temporary file with the key stays.
run_killed login
[ -n "$(left "$config_dir/.auth.json.tmp-*")" ] || fail "the killed login left nothing"
[ ! -e "$config_dir/auth.json" ] || fail "the killed login saved the credentials"
old_key=$(left "$config_dir/.auth.json.tmp-*")
touch -d '20 minutes ago' "$old_key"

run_kmr login
expect_status 0
[ -z "$(left "$config_dir/.auth.json.tmp-*")" ] || fail "the old credentials' temporary file is still there"

# Killed while writing the link file; a temporary file of a run that may
# still be going (a minute old) stays.
run_killed link
[ -n "$(left ".kelmora/.project.json.tmp-*")" ] || fail "the killed link left nothing"
old_link=$(left ".kelmora/.project.json.tmp-*")
touch -d '20 minutes ago' "$old_link"
printf 'x' >.kelmora/.project.json.tmp-0123456789abcdef
touch -d '1 minute ago' .kelmora/.project.json.tmp-0123456789abcdef
run_kmr link
expect_status 0
expect_out_match "^Linked to new project .+\.$"
[ "$(left ".kelmora/.project.json.tmp-*")" = .kelmora/.project.json.tmp-0123456789abcdef ] ||
  fail "wrong temporary link files left: $(left ".kelmora/.project.json.tmp-*")"

# Killed while writing the hash cache (the files are old enough to be
# remembered): its temporary file is as large as the cache.
mkdir site
printf 'a\n' >site/a.txt
touch -d '1 minute ago' site/a.txt
run_killed deploy --prebuilt site
[ -n "$(left "$cache_dir/.*.hashes.tmp-*")" ] || fail "the killed deploy left no temporary cache"
touch -d '20 minutes ago' "$cache_dir"/.*.hashes.tmp-*
printf 'b\n' >site/b.txt
run_kmr deploy --prebuilt site
expect_status 0
[ -z "$(left "$cache_dir/.*.hashes.tmp-*")" ] || fail "the killed deploy's temporary cache is still there"

echo ok
