#!/usr/bin/env bash
# Paths as Windows reads them, run under Wine against the emulator: files
# whose full path is longer than MAX_PATH (260) are deployed like any
# other, and a name that Windows would read as a device or as another file
# (aux.js, a name ending in a dot) stops the deploy with a clear error
# instead of reading something else, unless an ignore rule leaves it out.
source "$(dirname "$0")/../e2e/common.sh"

# Nothing here depends on the scheme: one run over plain HTTP is enough.
if [ "$KMR_E2E_SCHEME" = https ]; then
  echo "skipped: covered by the http run" >&2
  exit 77
fi

cd "$PROJECT_DIR"
login_and_link --name longsite

# Six directories of 50 characters: the deepest file's Windows path is well
# past 300 characters, also counted from the project directory alone.
deep=site
for i in 1 2 3 4 5 6; do
  deep="$deep/$(printf "d${i}%.0s" {1..25})"
done
mkdir -p "$deep"
printf 'deep\n' >"$deep/index.html"
printf 'top\n' >site/top.html
windows_length=$(( ${#PROJECT_DIR} + 3 + ${#deep} + 11 ))
[ "$windows_length" -gt 300 ] || fail "the deep path is only $windows_length long"

run_kmr deploy --prebuilt site
expect_status 0
expect_err ""
expect_out_match "hashed 2 files
uploaded 2 new files, 0 already stored
preview deployment ready: $EMU_URL/d/[0-9a-z]{7}/"
short=$(sed -n 's|^preview deployment ready: .*/d/\([0-9a-z]*\)/$|\1|p' <<<"$OUT")
[ "$(emu_curl "$EMU_URL/d/$short/${deep#site/}/index.html")" = deep ] ||
  fail "the file behind the long path was not deployed"

# Again: the paths are relative ("site\..."), long only together with the
# current directory, and every content is already stored.
run_kmr deploy --prebuilt site
expect_status 0
expect_out_match "hashed 2 files
uploaded 0 new files, 2 already stored
preview deployment ready: $EMU_URL/d/[0-9a-z]{7}/"

# Names Windows reads otherwise, in a folder below the root.
mkdir -p special/js
printf 'ok\n' >special/index.html
printf 'x\n' >special/js/aux.js
run_kmr deploy --prebuilt special
expect_status 1
expect_err_match '^error: .*special\\js\\aux\.js: the name aux\.js is reserved on Windows \(a device name, or a name ending in a dot or a space\)$'
rm special/js/aux.js
printf 'x\n' >special/js/con.d.ts
run_kmr deploy --prebuilt special
expect_status 1
expect_err_match '^error: .*special\\js\\con\.d\.ts: the name con\.d\.ts is reserved on Windows .*'
# An ignore rule keeps such a file out before it is opened.
printf 'con.d.ts\n' >special/.kmrignore
run_kmr deploy --prebuilt special
expect_status 0
expect_out_match "hashed 1 files
uploaded 1 new files, 0 already stored
preview deployment ready: $EMU_URL/d/[0-9a-z]{7}/"
echo ok
