#!/usr/bin/env bash
# Connections cut at chosen points by a relay between kmr and the service
# (faults_peer.py relay): requests that change nothing on the service are
# sent again on a new connection and the deploy goes on; the deployment
# request is never sent twice, and its error says that the deployment may
# exist and how to look. Plain HTTP, so that the relay sees each request.
KMR_E2E_SCHEME=http
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/faults_lib.bash"

cd "$PROJECT_DIR"
login_and_link --name relayed
key=$(json_field key <"$HOME/.config/kelmora/auth.json")
mkdir site
for i in 1 2 3; do printf 'page %s\n' "$i" >"site/p$i.html"; done

# Deploys through a relay that cuts what the JSON list $1 names.
deploy_through() {
  stop_peer
  start_peer relay "${EMU_URL##*:}" "$1"
  journal_reset
  KMR_TOKEN=$key KMR_API_URL=http://127.0.0.1:$PEER_PORT run_kmr deploy --prebuilt "${@:2}" site
}

# The missing-contents reply and the upload-URL reply cut in their bodies,
# an upload's reply after its status line: each is asked again, once.
deploy_through '[{"request": "POST /v1/files/missing", "into_body": 10},
                 {"request": "POST /v1/files/upload-urls", "into_body": 30},
                 {"request": "PUT /v1/files/", "after": 17}]'
expect_status 0
expect_err ""
expect_out_match "hashed 3 files
uploaded 3 new files, 0 already stored
preview deployment ready: .+"
[ "$(count_requests POST /v1/files/missing)" = 2 ] || fail "missing-contents not asked twice"
[ "$(count_requests POST /v1/files/upload-urls)" = 2 ] || fail "upload URLs not asked twice"
[ "$(count_requests PUT /v1/files/)" = 4 ] || fail "not one upload sent again"
[ "$(count_requests POST /v1/projects/)" = 1 ] || fail "not one deployment"
url=$(tail -n 1 <<<"$OUT" | sed 's/^[a-z]* deployment ready: //')
[ "$(emu_curl "${url}p2.html")" = "page 2" ] || fail "p2.html is not served"

# The deployment request's reply cut 20 bytes in: the service created the
# deployment (and moved production); kmr does not ask again, and says so.
printf 'page 1, changed\n' >site/p1.html
deploy_through '[{"request": "POST /v1/projects/", "after": 20}]' --prod
expect_status 1
expect_out "hashed 3 files
uploaded 1 new files, 2 already stored"
expect_err_match '^error: Post "http://127\.0\.0\.1:[0-9]+/v1/projects/[^"]+/deployments": .+; the deployment may have been created all the same: run `kmr ls` to see before deploying again$'
[ "$(count_requests POST /v1/projects/)" = 1 ] || fail "the deployment request was sent again"
run_kmr ls
expect_status 0
[ "$(grep -c 'production' <<<"$OUT")" = 1 ] || fail "no production deployment listed: $OUT"

echo ok
