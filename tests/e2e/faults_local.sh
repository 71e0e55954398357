#!/usr/bin/env bash
# Local faults: a file that vanishes, turns into a directory, grows or is
# rewritten between the walk and its upload; a tree 1,500 levels deep; names
# that are not UTF-8; a named pipe among the files. A deploy either delivers
# every file byte for byte or ends with one error line and creates no
# deployment.
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/faults_lib.bash"

cd "$PROJECT_DIR"
login_and_link --name local
mkdir site
printf '<p>index</p>\n' >site/index.html

expect_no_deployment() {
  [ "$(count_requests POST /v1/projects/)" = 0 ] ||
    fail "a deployment was created after a failed upload"
}

# Checks that the deployment whose ready line is in $OUT serves each file
# under DIR exactly as it is on disk.
expect_served() { # dir
  local url file
  url=$(tail -n 1 <<<"$OUT" | sed 's/^[a-z]* deployment ready: //')
  while IFS= read -r file; do
    [ "$(emu_curl "$url${file#./}" | sha256sum)" = "$(sha256sum <"$1/$file")" ] ||
      fail "$file is not served as it is on disk"
  done < <(cd "$1" && find . -type f)
}

# Runs a deploy of site/ that waits 3 s for its upload URLs, and runs the
# given command as soon as kmr has hashed the files.
deploy_and_meanwhile() { # command...
  fault '{"kind":"delay","method":"POST","path":"/v1/files/upload-urls","ms":3000}'
  journal_reset
  start_kmr deploy --prebuilt site
  wait_for_out '^hashed '
  "$@"
  STATUS=0
  wait "$KMR_PID" || STATUS=$?
  KMR_PID=""
  collect_kmr
  calm
}

# A file deleted after it was hashed.
printf 'gone soon\n' >site/gone.txt
deploy_and_meanwhile rm site/gone.txt
expect_status 1
expect_out "hashed 2 files"
expect_err "error: uploading site/gone.txt: open site/gone.txt: no such file or directory"
expect_no_deployment

# A file that became a directory: it cannot be read as one.
printf 'a file for now\n' >site/turns.txt
deploy_and_meanwhile sh -c 'rm site/turns.txt && mkdir site/turns.txt'
expect_status 1
expect_err_match "error: uploading site/turns\\.txt: .+"
expect_no_deployment
rmdir site/turns.txt

# A file changed after it was hashed, growing or keeping its size: its
# upload stops before its last byte, so the service never receives a whole
# body under a name that is not its own.
printf 'short\n' >site/grows.txt
hashed=$(sha256sum <site/grows.txt | cut -d' ' -f1)
deploy_and_meanwhile sh -c 'printf "and longer\n" >>site/grows.txt'
expect_status 1
expect_err "error: uploading site/grows.txt: site/grows.txt changed while it was uploaded"
expect_no_deployment
[ -z "$(whole_uploads "$hashed")" ] || fail "a whole body reached the service"
printf 'same size\n' >site/same.txt
hashed=$(sha256sum <site/same.txt | cut -d' ' -f1)
deploy_and_meanwhile sh -c 'printf "SAME SIZE\n" >site/same.txt'
expect_status 1
expect_err "error: uploading site/same.txt: site/same.txt changed while it was uploaded"
expect_no_deployment
[ -z "$(whole_uploads "$hashed")" ] || fail "a whole body reached the service"
rm site/same.txt

# Deployed again, all is there as it is now.
run_kmr deploy --prebuilt site
expect_status 0
expect_served site

# A named pipe is not a regular file: it is left out and never opened (the
# deploy would block on opening it).
mkfifo site/pipe
KMR_E2E_TIMEOUT=20 run_kmr deploy --prebuilt site
expect_status 0
expect_out_match "hashed 2 files
uploaded 0 new files, 2 already stored
preview deployment ready: .*"
rm site/pipe

# 1,500 levels of directories: no stack to overflow, a path of 3,000 bytes.
deep=$(printf 'd/%.0s' $(seq 1500))
mkdir -p "deep/$deep"
printf 'at the bottom\n' >"deep/${deep}bottom.txt"
printf 'at the top\n' >deep/top.txt
run_kmr deploy --prebuilt deep
expect_status 0
expect_out_match "hashed 2 files
uploaded 2 new files, 0 already stored
preview deployment ready: .*"
expect_served deep

# Names that are not UTF-8. One such name is deployed with U+FFFD for the
# bad byte; two that would meet that way are refused before any request.
mkdir latin1
printf 'one\n' >latin1/$'caf\xe9.txt'
printf 'plain\n' >latin1/plain.txt
run_kmr deploy --prebuilt latin1
expect_status 0
url=$(tail -n 1 <<<"$OUT" | sed 's/^[a-z]* deployment ready: //')
[ "$(emu_curl "${url}caf%EF%BF%BD.txt")" = one ] || fail "the bad name was not deployed as U+FFFD"
printf 'two\n' >latin1/$'caf\xe8.txt'
journal_reset
run_kmr deploy --prebuilt latin1
expect_status 1
expect_out ""
expect_err "error: \"/caf\\xe8.txt\" and \"/caf\\xe9.txt\" would both be deployed as \"/caf"$'\xef\xbf\xbd'".txt\"; rename one of them"
[ -z "$(journal_requests)" ] || fail "requests were sent for names that meet"
