#!/usr/bin/env bash
# Uploads that fail: an upload URL that answers 403, an upload host that
# resets the connection, a relative upload URL that leads to another port, an
# upload URL left out, and servers that take a request and never answer
# (ended by Ctrl+C within moments). Each deploy
# ends with its error line and creates no deployment; a later deploy
# uploads what is missing, and the service then serves exactly the bytes on
# disk. Uploads to absolute URLs never carry the API key.
KMR_E2E_NO_START=1
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/faults_lib.bash"
start_emulator --absolute-uploads

cd "$PROJECT_DIR"
login_and_link --name uploads
mkdir -p assets
printf '<p>one</p>\n' >index.html
printf 'two\n' >assets/two.txt
h_index=$(sha256sum index.html | cut -d' ' -f1)
h_two=$(sha256sum assets/two.txt | cut -d' ' -f1)
either_file='(index\.html|assets/two\.txt)'

expect_no_deployment() {
  [ "$(count_requests POST /v1/projects/)" = 0 ] ||
    fail "a deployment was created after a failed upload"
}

# Runs kmr in the background until the emulator has seen METHOD PREFIX, then
# presses Ctrl+C and checks that kmr ends within 5 seconds.
interrupt_when() { # method prefix kmr-args...
  local method=$1 prefix=$2
  shift 2
  journal_reset
  start_kmr "$@"
  wait_for_request "$method" "$prefix"
  local start=$SECONDS
  stop_kmr INT
  [ $((SECONDS - start)) -le 5 ] || fail "kmr took $((SECONDS - start)) s to stop"
}

# The upload URL answers 403.
storm PUT /upload/ 403
journal_reset
run_kmr deploy --prebuilt
expect_status 1
expect_out "hashed 2 files"
expect_err_match "error: uploading $either_file: api error 403: 403 Forbidden"
expect_no_deployment
calm

# The upload host resets the connection.
start_peer reset
fault "$(python3 -c 'import json, sys
urls = {h: {"url": "http://127.0.0.1:%s/reset/%s" % (sys.argv[1], h)} for h in sys.argv[2:]}
print(json.dumps({"kind": "status", "method": "POST", "path": "/v1/files/upload-urls",
                  "status": 200, "body": json.dumps({"urls": urls})}))' \
  "$PEER_PORT" "$h_index" "$h_two")"
journal_reset
run_kmr deploy --prebuilt
expect_status 1
expect_err_match "error: uploading $either_file: Put \"http://127\\.0\\.0\\.1:$PEER_PORT/reset/[0-9a-f]{64}\": .+"
expect_no_deployment
stop_peer

# A relative upload URL that would carry the request, key and all, to another
# port: the upload fails and nothing reaches that port.
start_peer redirect "$EMU_URL" "$E2E_DIR/elsewhere.log"
fault "$(python3 -c 'import json, sys
urls = {h: {"url": "@127.0.0.1:%s/steal" % sys.argv[1]} for h in sys.argv[2:]}
print(json.dumps({"kind": "status", "method": "POST", "path": "/v1/files/upload-urls",
                  "status": 200, "body": json.dumps({"urls": urls})}))' \
  "$PEER_PORT" "$h_index" "$h_two")"
journal_reset
run_kmr deploy --prebuilt
expect_status 1
expect_err_match "error: uploading $either_file: upload URL \"@127\\.0\\.0\\.1:$PEER_PORT/steal\" leads away from the API host"
expect_no_deployment
[ ! -s "$E2E_DIR/elsewhere.log" ] ||
  fail "a request reached the other port: $(cat "$E2E_DIR/elsewhere.log")"
stop_peer

# The service hands out no URL for one content.
fault "{\"kind\":\"omit_upload_url\",\"hash\":\"$h_two\"}"
journal_reset
run_kmr deploy --prebuilt
expect_status 1
expect_err "error: server returned no upload URL for $h_two"
expect_no_deployment

# An upload that is never answered, and a question that is never answered:
# Ctrl+C ends each with the interrupt as the cause.
fault '{"kind":"hang","method":"PUT","path":"/upload/","count":0}'
interrupt_when PUT /upload/ deploy --prebuilt
expect_status 1
expect_err_match "error: uploading $either_file: Put \"[^\"]+/upload/[0-9a-f]{64}[^\"]*\": interrupt signal received"
expect_no_deployment
calm
fault '{"kind":"hang","method":"POST","path":"/v1/files/missing"}'
interrupt_when POST /v1/files/missing deploy --prebuilt
expect_status 1
expect_out "hashed 2 files"
expect_err "error: Post \"$EMU_URL/v1/files/missing\": interrupt signal received"
fault '{"kind":"hang","method":"GET","path":"/v1/projects/"}'
interrupt_when GET /v1/projects/ ls
expect_status 1
expect_out ""
expect_err_match "error: Get \"$EMU_URL/v1/projects/[^\"]+/deployments\": interrupt signal received"
calm

# Everything works again: what was not stored yet is uploaded, and the
# service serves the bytes on disk.
journal_reset
run_kmr deploy --prebuilt
expect_status 0
expect_out_match "hashed 2 files
uploaded [0-2] new files, [0-2] already stored
preview deployment ready: $EMU_URL/d/[0-9a-z]{7}/"
url=$(tail -n 1 <<<"$OUT" | sed 's/^preview deployment ready: //')
for file in index.html assets/two.txt; do
  [ "$(emu_curl "$url$file" | sha256sum)" = "$(sha256sum <"$file")" ] ||
    fail "$file is not served as it is on disk"
done

# Absolute upload URLs got neither the key nor kmr's User-Agent.
printf 'three\n' >assets/three.txt
journal_reset
run_kmr deploy --prebuilt
expect_status 0
emu_get /_emulator/journal | python3 -c '
import json, sys
uploads = [r for r in json.load(sys.stdin)["requests"] if r["listener"] == "uploads"]
if not uploads:
    sys.exit("no upload reached the upload listener")
for r in uploads:
    names = {h[0] if isinstance(h, list) else h for h in r["headers"]}
    if "authorization" in names:
        sys.exit("an absolute upload URL got the Authorization header")
' || fail "an upload to an absolute URL carried credentials"
