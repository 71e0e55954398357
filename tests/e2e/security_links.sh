#!/usr/bin/env bash
# A cloned repository ships its output directory as a symbolic link to the
# user's keys: however the directory is written on the command line, the
# deploy takes in nothing and nothing reaches the service. The home the
# password database names is refused even when $HOME points elsewhere, and
# a tree thousands of levels deep fails with a short error line.
source "$(dirname "$0")/common.sh"

cd "$PROJECT_DIR"
login_and_link --name links

# The user's keys, and a repository whose "dist" (and "out" inside "a", a
# link to a directory of the repository) lead there.
mkdir -p "$HOME/.aws" site real
printf '[default]\naws_secret_access_key = do-not-upload-1\n' \
  >"$HOME/.aws/credentials"
printf '[default]\nregion = do-not-upload-2\n' >"$HOME/.aws/config"
ln -s "$HOME/.aws" dist
ln -s "$HOME/.aws" real/out
ln -s real a
printf '<p>site</p>\n' >site/index.html

for dir in dist dist/ dist/. ./dist// dist/./ site/../dist/ a/out a/out/ \
  "$PROJECT_DIR/dist/" "$PROJECT_DIR/a/out/."; do
  journal_reset
  run_kmr deploy --prebuilt "$dir"
  expect_status 1
  expect_out ""
  expect_err "error: no files to deploy in $dir"
  [ -z "$(journal_requests)" ] || fail "requests were sent for $dir: $(journal_requests)"
done

# The same spellings of a real directory deploy as ever.
for dir in site/ ./site/.; do
  journal_reset
  run_kmr deploy --prebuilt "$dir"
  expect_status 0
  expect_out_match "hashed 1 files
uploaded [01] new files, [01] already stored
preview deployment ready: .*"
done

# The home directory the password database names, with $HOME elsewhere.
account_home=$(getent passwd "$(id -u)" | cut -d: -f6 || true)
if [ -n "$account_home" ] && [ -d "$account_home" ] &&
  [ "$(cd "$account_home" && pwd -P)" != / ] &&
  case "$(cd "$HOME" && pwd -P)/" in "$(cd "$account_home" && pwd -P)"/*) false ;; *) true ;; esac; then
  journal_reset
  KMR_E2E_TIMEOUT=30 run_kmr deploy --prebuilt "$account_home"
  expect_status 1
  expect_out ""
  expect_err "error: refusing to deploy $account_home: it is or contains the home directory $account_home; deploy a project directory instead"
  [ -z "$(journal_requests)" ] || fail "requests were sent for $account_home"
else
  echo "note: no password-database home apart from \$HOME here; that part is skipped" >&2
fi

# 10,000 levels of directories: the walk stops where paths grow too long
# for the system, and the error shows the start of that path and its length.
"$E2E_PYTHON" - <<'EOF'
import os
os.mkdir("deep")
fd = os.open("deep", os.O_RDONLY)
for _ in range(10000):
    os.mkdir("d", dir_fd=fd)
    child = os.open("d", os.O_RDONLY, dir_fd=fd)
    os.close(fd)
    fd = child
os.close(fd)
EOF
journal_reset
run_kmr deploy --prebuilt deep
expect_status 1
expect_out ""
start=deep
for _ in $(seq 254); do start+=/d; done
expect_err_match "error: reading deep: open \"$start\"\\.\\.\\. \\([0-9]{4} bytes\\): file name too long"
[ "${#ERR}" -lt 700 ] || fail "the error line is ${#ERR} bytes long"
[ -z "$(journal_requests)" ] || fail "requests were sent for the deep tree"
rm -rf deep

echo ok
