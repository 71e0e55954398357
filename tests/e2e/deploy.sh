#!/usr/bin/env bash
# Deploying as a user does it: a source deployment followed through its
# build, a prebuilt production deployment of contents already stored, DIR
# other than the linked directory, storage losing contents before the
# creation, a failed build, an empty directory, the link check, Ctrl+C in the
# middle of the uploads, and many small files over few connections.
source "$(dirname "$0")/common.sh"

cd "$PROJECT_DIR"
login_and_link --name site

mkdir -p assets
printf '<h1>Hello</h1>\n' >index.html
printf 'body { margin: 0 }\n' >assets/site.css
printf 'body { margin: 0 }\n' >assets/copy.css # same contents as site.css
printf 'console.log("hi")\n' >assets/app.js
printf 'API_TOKEN=never-uploaded\n' >.env

# Not linked: the link of the current directory is what counts.
cd "$E2E_DIR"
run_kmr deploy "$PROJECT_DIR"
cd "$PROJECT_DIR"
expect_status 1
expect_out ""
expect_err 'error: this directory is not linked; run `kmr link` first'

# A source deployment: four files (the .env stays home), three contents.
journal_reset
run_kmr deploy
expect_status 0
expect_err ""
short=$(sed -n 's/^Queued preview deployment \(.*\)$/\1/p' <<<"$OUT")
[[ "$short" =~ ^[0-9a-z]{7}$ ]] || { show_kmr; fail "no short id"; }
expect_text stdout "$(masked_out)" "hashed 4 files
uploaded 3 new files, 0 already stored
Queued preview deployment $short

HH:MM:SS.mmm  Cloning 4 source files
HH:MM:SS.mmm  Installing dependencies
HH:MM:SS.mmm  Running the build command
HH:MM:SS.mmm  Build finished: 4 files

preview deployment ready: $EMU_URL/d/$short/"
[ "$(count_requests PUT /v1/files/)" = 3 ] || fail "want 3 uploads"
[ "$(emu_curl "$EMU_URL/d/$short/assets/copy.css")" = "body { margin: 0 }" ] ||
  fail "copy.css not served"
status=$(emu_curl -o /dev/null -w '%{http_code}' "$EMU_URL/d/$short/.env")
[ "$status" = 404 ] || fail "the .env file was deployed ($status)"

# Prebuilt to production: everything is stored, so no upload at all, and no
# empty line before the ready line.
journal_reset
run_kmr deploy --prebuilt --prod
expect_status 0
expect_err ""
expect_out_match "hashed 4 files
uploaded 0 new files, 3 already stored
production deployment ready: $EMU_URL/d/[0-9a-z]{7}/"
expect_text requests "$(journal_requests | sed 's/prj_[0-9a-f]*/PRJ/')" \
  "POST /v1/files/missing
POST /v1/projects/PRJ/deployments"

# DIR is deployed to the project of the current directory, even when DIR has
# a link of its own; words after DIR are ignored, and so is --prod there.
mkdir -p sub/.kelmora
printf '{"project_id": "prj_elsewhere", "slug": "elsewhere"}' >sub/.kelmora/project.json
printf 'sub page\n' >sub/page.html
journal_reset
run_kmr deploy --prebuilt sub --prod
expect_status 0
expect_out_match "hashed 1 files
uploaded 1 new files, 0 already stored
preview deployment ready: $EMU_URL/d/[0-9a-z]{7}/"
project_id=$(json_field project_id <.kelmora/project.json)
[ "$(count_requests POST "/v1/projects/$project_id/deployments")" = 1 ] ||
  fail "sub was not deployed to the linked project"

# (sub/page.html takes part from here on; sub/.kelmora never does.)

# Storage lost a content between the question and the creation: it is
# uploaded again and the deployment created on the second try.
lost=$(sha256sum index.html | cut -d' ' -f1)
emu_post /_emulator/faults "{\"kind\":\"missing_on_create\",\"hashes\":[\"$lost\"]}" >/dev/null
journal_reset
run_kmr deploy --prebuilt
expect_status 0
expect_out_match "hashed 5 files
uploaded 0 new files, 4 already stored
storage was missing 1 files; re-uploading
preview deployment ready: $EMU_URL/d/[0-9a-z]{7}/"
[ "$(count_requests PUT "/v1/files/$lost")" = 1 ] || fail "the lost content was not uploaded again"

# A build that fails: the log is shown, then the final status as the error.
emu_post /_emulator/faults '{"kind":"fail_build"}' >/dev/null
run_kmr deploy --prod
expect_status 1
expect_err "error: deployment failed"
short=$(sed -n 's/^Queued production deployment \(.*\)$/\1/p' <<<"$OUT")
[ -n "$short" ] || { show_kmr; fail "no queued line"; }
[[ "$OUT" != *"deployment ready"* ]] || fail "a failed build was reported ready"

# Nothing to deploy.
mkdir -p empty
run_kmr deploy empty
expect_status 1
expect_out ""
expect_err "error: no files to deploy in empty"

# Flags: help and unknown flags end kmr before anything else.
run_kmr deploy -h
expect_status 0
expect_out ""
expect_err "Usage of deploy:
  -prebuilt
    	upload DIR as-is instead of building it remotely
  -prod
    	deploy to production"

# Many small files: uploads share a few kept-alive connections and never more
# than 16 run at once. Over HTTPS every new connection is a handshake.
if [ "$KMR_E2E_SCHEME" = https ]; then many=5000; else many=1000; fi
mkdir -p "$E2E_DIR/many"
python3 - "$E2E_DIR/many" "$many" <<'EOF'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    d = os.path.join(root, "d%02d" % (i % 50))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.txt" % i), "w") as f:
        f.write(("file %d\n" % i) * 64)
EOF
journal_reset
# kmr.exe under Wine makes its connections and uploads through Wine's
# sockets and TLS, several times slower than on Linux (the 5,000 files take
# about 20 s on a busy 2-core machine): a longer, still finite limit there.
limit=$KMR_E2E_TIMEOUT
if [ -n "${KMR_EXE:-}" ]; then limit=180; fi
KMR_E2E_TIMEOUT=$limit run_kmr deploy --prebuilt "$E2E_DIR/many"
expect_status 0
expect_out_match "hashed $many files
uploaded $many new files, 0 already stored
preview deployment ready: $EMU_URL/d/[0-9a-z]{7}/"
journal=$(emu_get /_emulator/journal)
in_flight=$(json_field max_uploads_in_flight <<<"$journal")
connections=$(json_field connections <<<"$journal")
echo "$many uploads: $connections connections, at most $in_flight in flight"
[ "$in_flight" -le 16 ] || fail "$in_flight uploads in flight at once"
[ "$connections" -le 20 ] || fail "$connections connections for $many uploads"

# Ctrl+C while uploads hang: kmr ends at once with one error line, status 1.
emu_post /_emulator/faults '{"kind":"hang","method":"PUT","count":0}' >/dev/null
emu_post /_emulator/storage/drop >/dev/null
journal_reset
start_kmr deploy --prebuilt "$E2E_DIR/many"
for _ in $(seq 400); do
  [ "$(count_requests PUT /v1/files/)" -ge 16 ] && break
  sleep 0.05
done
[ "$(count_requests PUT /v1/files/)" -ge 16 ] || fail "uploads did not start"
started=$(date +%s%N)
stop_kmr INT
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
echo "Ctrl+C during the uploads: kmr ended after $elapsed_ms ms"
expect_status 1
expect_err_match 'error: uploading [^
]+: Put "[^"]+": interrupt signal received'
[ "$elapsed_ms" -lt 1000 ] || fail "kmr took $elapsed_ms ms to end after Ctrl+C"
emu_post /_emulator/faults/reset >/dev/null

echo ok
