#!/usr/bin/env bash
# The API key is never shown: not on standard output or standard error of
# any command, in success or in failure, nor in any file but the credentials
# file. It never follows a redirect to another host, and uploads to absolute
# URLs never carry it.
KMR_E2E_NO_START=1
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/faults_lib.bash"
start_emulator --absolute-uploads

CREDENTIALS="$HOME/.config/kelmora/auth.json"
SEEN="$E2E_DIR/everything-printed"
: >"$SEEN"
cd "$PROJECT_DIR"

# Runs kmr and keeps all it printed.
kmr_seen() {
  run_kmr "$@"
  printf '%s\n%s\n' "$OUT" "$ERR" >>"$SEEN"
}

kmr_seen login
expect_status 0
key=$(json_field key <"$CREDENTIALS")
[ "${#key}" -ge 16 ] || fail "the key is too short to look for"
kmr_seen link --name keyed
printf '<p>key</p>\n' >index.html
kmr_seen deploy
expect_status 0
short=$(sed -n 's/^Queued preview deployment \(.*\)$/\1/p' <<<"$OUT")
kmr_seen ls
kmr_seen logs "$short"
kmr_seen promote "$short"
kmr_seen logs nosuch
kmr_seen promote nosuch
kmr_seen deploy --nope
kmr_seen logs -h

# Failures whose messages carry URLs, replies and causes.
for status in 401 403 500; do
  storm GET /v1/projects/ "$status"
  kmr_seen ls
  expect_status 1
  calm
done
fault '{"kind":"status","method":"POST","path":"/v1/files/missing","status":400,"body":"bad request"}'
printf 'changed\n' >index.html
kmr_seen deploy --prebuilt
expect_status 1
storm PUT /upload/ 403
printf 'changed again\n' >index.html
kmr_seen deploy --prebuilt
expect_status 1
calm
fault '{"kind":"hang","method":"GET","path":"/v1/projects/"}'
# Only this run's request counts: a slow start must not meet the interrupt.
before=$(count_requests GET /v1/projects/)
start_kmr ls
for _ in $(seq 400); do
  [ "$(count_requests GET /v1/projects/)" -gt "$before" ] && break
  sleep 0.05
done
stop_kmr INT
printf '%s\n%s\n' "$OUT" "$ERR" >>"$SEEN"
expect_status 1
calm

# The key in a URL the user mistyped into the credentials: shown masked, and
# an unreachable service.
cp "$CREDENTIALS" "$E2E_DIR/auth.saved"
python3 - "$CREDENTIALS" "$key" <<'EOF'
import json, sys
path, key = sys.argv[1], sys.argv[2]
c = json.load(open(path))
c["api_url"] = "http://user:%s@127.0.0.1:1" % key
open(path, "w").write(json.dumps(c))
EOF
kmr_seen ls
expect_status 1
cp "$E2E_DIR/auth.saved" "$CREDENTIALS"

grep -qF -- "$key" "$SEEN" && fail "the API key was printed"
[ -s "$SEEN" ] || fail "nothing was printed at all"
if grep -rlF -- "$key" "$PROJECT_DIR" "$HOME" | grep -vxF "$CREDENTIALS"; then
  fail "the API key was written outside the credentials file"
fi

# Absolute upload URLs: no Authorization header ever reached them.
emu_get /_emulator/journal | python3 -c '
import json, sys
uploads = [r for r in json.load(sys.stdin)["requests"] if r["listener"] == "uploads"]
if not uploads:
    sys.exit("no upload reached the upload listener")
if any("authorization" in r["headers"] for r in uploads):
    sys.exit("an absolute upload URL got the Authorization header")
' || fail "an upload to an absolute URL carried the key"

# A redirect to another host (127.0.0.1 to localhost) drops Authorization:
# the API answers 401, and the request it got carried no key. Over plain
# HTTP only, since the redirecting peer speaks no TLS.
if [ "$KMR_E2E_SCHEME" = http ]; then
  start_peer redirect "http://localhost:${EMU_URL##*:}" "$E2E_DIR/redirects.log"
  python3 - "$CREDENTIALS" "http://127.0.0.1:$PEER_PORT" <<'EOF'
import json, sys
path, url = sys.argv[1], sys.argv[2]
c = json.load(open(path))
c["api_url"] = url
open(path, "w").write(json.dumps(c))
EOF
  journal_reset
  kmr_seen ls
  expect_status 1
  expect_err_match "error: api error 401: .+"
  grep -q '"authorization"' "$E2E_DIR/redirects.log" ||
    fail "the first request carried no key (nothing was tested)"
  emu_get /_emulator/journal | python3 -c '
import json, sys
listed = [r for r in json.load(sys.stdin)["requests"] if r["method"] == "GET"]
if not listed:
    sys.exit("the redirect never reached the API")
if any("authorization" in r["headers"] for r in listed):
    sys.exit("Authorization followed the redirect to another host")
' || fail "the key followed a redirect to another host"
  grep -qF -- "$key" "$SEEN" && fail "the API key was printed"
  cp "$E2E_DIR/auth.saved" "$CREDENTIALS"
  stop_peer
fi
true
