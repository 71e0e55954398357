#!/usr/bin/env bash
# Hostile local files and careless directories: a link file shipped as a
# symbolic link out of the project, named pipes and links to /dev/zero where
# kmr's own files belong, a deploy of the home directory, Ctrl+C while a huge
# file is hashed, and a service that names missing contents twice or names
# contents the deploy does not have. Nothing outside the project is written,
# nothing waits for ever, the key never leaves, and each failure is one line.
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/faults_lib.bash"

CREDENTIALS="$HOME/.config/kelmora/auth.json"
cd "$PROJECT_DIR"
run_kmr login
expect_status 0

# A link file that is a symbolic link to a file of the user's: kmr link
# replaces the link, and the file it led to keeps its text.
printf 'alias ll="ls -l"\n' >"$HOME/.bashrc"
mkdir .kelmora
ln -s "$HOME/.bashrc" .kelmora/project.json
run_kmr link --name hostile
expect_status 0
expect_out "Linked to new project hostile."
expect_text .bashrc "$(cat "$HOME/.bashrc")" 'alias ll="ls -l"'
[ -f .kelmora/project.json ] && [ ! -L .kelmora/project.json ] ||
  fail "the link file is still a link"
run_kmr link
expect_status 0
expect_out_match "Already linked to hostile \\(.+\\)\\."

# Named pipes and links to /dev/zero where kmr reads its own files: each
# counts as unreadable at once. Ignore files like that add no rules.
mkdir site
printf '<p>site</p>\n' >site/index.html
for kind in pipe zero; do
  make_special() {
    rm -f "$1"
    if [ "$kind" = pipe ]; then mkfifo "$1"; else ln -s /dev/zero "$1"; fi
  }
  make_special site/.kmrignore
  make_special site/.gitignore
  KMR_E2E_TIMEOUT=10 run_kmr deploy --prebuilt site
  expect_status 0
  expect_out_match "hashed 1 files
uploaded [01] new files, [01] already stored
preview deployment ready: .*"
  rm site/.kmrignore site/.gitignore

  mkdir -p unlinked/.kelmora
  make_special unlinked/.kelmora/project.json
  (cd unlinked && KMR_E2E_TIMEOUT=10 run_kmr deploy --prebuilt &&
    expect_status 1 && expect_out "" &&
    expect_err "error: this directory is not linked; run \`kmr link\` first")
  rm -r unlinked

  mv "$CREDENTIALS" "$E2E_DIR/auth.json"
  make_special "$CREDENTIALS"
  KMR_E2E_TIMEOUT=10 run_kmr ls
  expect_status 1
  expect_err "error: not logged in; run \`kmr login\`"
  rm "$CREDENTIALS"
  mv "$E2E_DIR/auth.json" "$CREDENTIALS"
done

# The home directory, or a directory above it, is never deployed, however
# it is written; nothing reaches the service.
cd "$HOME"
run_kmr link --name home
expect_status 0
for dir in . / "$HOME/../home/." "$(dirname "$HOME")"; do
  journal_reset
  run_kmr deploy --prebuilt "$dir"
  expect_status 1
  expect_out ""
  expect_err "error: refusing to deploy $dir: it is or contains the home directory $HOME; deploy a project directory instead"
  [ -z "$(journal_requests)" ] || fail "requests were sent for $dir"
done

# A project inside the home directory deploys as ever, but never with the
# credentials in it, not even as a hard link under another name.
mkdir "$HOME/www"
printf '<p>www</p>\n' >"$HOME/www/index.html"
ln "$CREDENTIALS" "$HOME/www/settings.json"
run_kmr deploy --prebuilt www
expect_status 0
expect_out_match "hashed 1 files
uploaded 1 new files, 0 already stored
preview deployment ready: .*"
url=$(tail -n 1 <<<"$OUT" | sed 's/^[a-z]* deployment ready: //')
[ "$(emu_curl -s -o /dev/null -w '%{http_code}' "${url}settings.json")" != 200 ] ||
  fail "the credentials were deployed"
rm "$HOME/www/settings.json"
cd "$PROJECT_DIR"

# Ctrl+C while a 64 GiB file is hashed ends the deploy at once, with its
# error line and nothing printed after it.
mkdir big
truncate -s 64G big/huge.bin
start_kmr deploy --prebuilt big
sleep 0.5
started=$(date +%s%N)
stop_kmr INT
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
[ "$elapsed_ms" -lt 1000 ] || fail "kmr took $elapsed_ms ms to stop"
expect_status 1
expect_out ""
expect_err "error: reading big: context canceled"
rm -r big

# The service names one content twice: counted and uploaded once.
printf '<p>twice</p>\n' >site/twice.html
h_twice=$(sha256sum site/twice.html | cut -d' ' -f1)
fault "{\"kind\":\"status\",\"method\":\"POST\",\"path\":\"/v1/files/missing\",\"status\":200,\"body\":\"{\\\"missing\\\":[\\\"$h_twice\\\",\\\"$h_twice\\\"]}\"}"
journal_reset
run_kmr deploy --prebuilt site
expect_status 0
expect_out_match "hashed 2 files
uploaded 1 new files, 1 already stored
preview deployment ready: .*"
[ "$(count_requests PUT /)" = 1 ] || fail "the content was not uploaded once"

# The service names a content the deploy does not have: the deploy fails
# before any upload, naming it.
unknown=$(printf '%064d' 0)
fault "{\"kind\":\"status\",\"method\":\"POST\",\"path\":\"/v1/files/missing\",\"status\":200,\"body\":\"{\\\"missing\\\":[\\\"$unknown\\\"]}\"}"
journal_reset
run_kmr deploy --prebuilt site
expect_status 1
expect_out "hashed 2 files"
expect_err "error: server asked for content \"$unknown\", which is not among the files to deploy"
[ "$(journal_requests)" = "POST /v1/files/missing" ] || fail "requests after the unknown content: $(journal_requests)"

echo ok
