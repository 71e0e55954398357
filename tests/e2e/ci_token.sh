#!/usr/bin/env bash
# Deploying from CI: with KMR_TOKEN (and KMR_API_URL) in the environment and
# no credentials file, every API command works with that key; the
# credentials file is neither read, nor needed, nor written, and the token is
# never printed. A token holding a control character is refused before any
# request is sent. `kmr login` is unchanged.
source "$(dirname "$0")/common.sh"

CREDENTIALS="$HOME/.config/kelmora/auth.json"
SEEN="$E2E_DIR/everything-printed"
: >"$SEEN"
cd "$PROJECT_DIR"

kmr_seen() {
  run_kmr "$@"
  printf '%s\n%s\n' "$OUT" "$ERR" >>"$SEEN"
}

token=$(emu_post /_emulator/keys '{"name":"ci"}' | json_field key)
[ "${#token}" -ge 16 ] || fail "the emulator issued no usable key"
[ -z "$(ls -A "$HOME")" ] || fail "the home directory is not empty to begin with"
export KMR_TOKEN="$token"
unset KMR_AUTH_URL

# The whole road, from an empty home directory.
kmr_seen link --name from-ci
expect_status 0
expect_out "Linked to new project from-ci."
printf '<p>built by CI</p>\n' >index.html
kmr_seen deploy --prod
expect_status 0
expect_out_match "hashed 1 files
uploaded 1 new files, 0 already stored
Queued production deployment [a-z0-9]{7}

(.*
)*
production deployment ready: .+"
short=$(sed -n 's/^Queued production deployment \(.*\)$/\1/p' <<<"$OUT")
kmr_seen deploy --prebuilt .
expect_status 0
kmr_seen ls
expect_status 0
[ "$(grep -c "^$short " <<<"$OUT")" = 1 ] || fail "ls does not list $short"
kmr_seen logs "$short"
expect_status 0
kmr_seen promote "$short"
expect_status 0
expect_out "Production now points at $short"
[ ! -e "$HOME/.config" ] || fail "something was written under ~/.config: $(find "$HOME/.config")"

# Every request carried the token as its bearer key.
emu_get /_emulator/journal | "$E2E_PYTHON" -c '
import json, sys
api = [r for r in json.load(sys.stdin)["requests"] if r["listener"] == "api"
       and r["target"].startswith("/v1/") and "/upload" not in r["target"]]
if len(api) < 6:
    sys.exit("only %d API requests were seen" % len(api))
if any(r["status"] >= 400 for r in api):
    sys.exit("a request was refused: %r" % [r for r in api if r["status"] >= 400])
' || fail "the requests did not all go through with the token"

# A credentials file that would fail every request (another service, another
# key) is not read while the token is set.
mkdir -p "$(dirname "$CREDENTIALS")"
printf '{"api_url":"http://127.0.0.1:1","auth_url":"","key":"kmr_not_this_one"}' >"$CREDENTIALS"
saved=$(sha256sum "$CREDENTIALS")
kmr_seen ls
expect_status 0
# A damaged one is not even noticed.
printf '{"key": ' >"$CREDENTIALS"
kmr_seen ls
expect_status 0
printf '{"api_url":"http://127.0.0.1:1","auth_url":"","key":"kmr_not_this_one"}' >"$CREDENTIALS"
[ "$(sha256sum "$CREDENTIALS")" = "$saved" ] || fail "test setup: the decoy changed"

# An unknown token is the service's business: it answers 401.
KMR_TOKEN=kmr_unknown_token_0123456789 kmr_seen ls
expect_status 1
expect_err_match "error: api error 401: .+"

# Control characters: refused by name, nothing sent, the token not shown.
journal_reset
for bad in "$token"$'\n' "$token"$'\r' $'\t'"$token" "$token"$'\x7f' "$token"$'\nX-Injected: 1'; do
  KMR_TOKEN=$bad kmr_seen ls
  expect_status 1
  expect_err "error: KMR_TOKEN holds a control character (a line break?); set it to the API key alone"
  expect_out ""
done
KMR_TOKEN=$'bad\nkey' kmr_seen deploy --prebuilt
expect_status 1
expect_err "error: KMR_TOKEN holds a control character (a line break?); set it to the API key alone"
[ "$(journal_requests | wc -l)" = 0 ] || fail "requests went out with a bad token: $(journal_requests)"

# An empty KMR_TOKEN counts as unset: the credentials file is used again
# (here the decoy, whose service cannot be reached).
KMR_TOKEN= kmr_seen ls
expect_status 1
expect_err_match 'error: Get "http://127\.0\.0\.1:1/v1/projects/.+'

# login is unchanged: it signs in through the browser and saves a new key.
export KMR_AUTH_URL="$EMU_URL"
kmr_seen login
expect_status 0
expect_out_match "Open .+
and confirm the code: .+

Waiting for approval...
Logged in."
saved_key=$(json_field key <"$CREDENTIALS")
[ -n "$saved_key" ] && [ "$saved_key" != "$token" ] || fail "login did not save a key of its own"

grep -qF -- "$token" "$SEEN" && fail "the token was printed"
if grep -rlF -- "$token" "$PROJECT_DIR" "$HOME"; then
  fail "the token was written to a file"
fi
exit 0
