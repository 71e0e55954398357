#!/usr/bin/env bash
# What only the Windows kmr.exe shows, run under Wine against the emulator:
# its version words, the home directory from %USERPROFILE%, local paths with
# backslashes and manifest paths with "/", file names beyond ASCII, links
# never followed, output bytes unchanged in a file, and (over HTTPS) a
# server whose CA is not the one given failing before any request.
source "$(dirname "$0")/../e2e/common.sh"

cd "$PROJECT_DIR"

run_kmr version
expect_status 0
expect_err ""
expect_out_match "kmr 1\.2\.0( \([0-9a-f]{8}(, built [0-9T:+-]+)?\))? windows/amd64"

# The command line arrives as UTF-16 and is read as UTF-8; standard error,
# a file here, gets the UTF-8 bytes.
run_kmr deploy --日本é
expect_status 2
[ "$(head -n 1 <<<"$ERR")" = "flag provided but not defined: -日本é" ] ||
  { show_kmr; fail "the flag did not come through as UTF-8"; }

# No home directory: nothing can be saved, and nothing counts as signed in.
KMR_WINE_USERPROFILE= run_kmr login
expect_status 1
expect_err "error: %userprofile% is not defined"
KMR_WINE_USERPROFILE= run_kmr ls
expect_status 1
expect_err 'error: not logged in; run `kmr login`'

# The credentials land in %USERPROFILE%\.config\kelmora, as the same text
# as on every system (no line feed at the end).
login_and_link --name winsite
credentials="$HOME/.config/kelmora/auth.json"
[ -f "$credentials" ] || fail "no credentials in the home directory"
[ "$(tail -c 1 "$credentials")" = "}" ] || fail "the credentials end in more than }"
json_field api_url <"$credentials" | grep -qx "$EMU_URL" || fail "api_url not saved"
[ "$(json_field slug <.kelmora/project.json)" = winsite ] || fail "link not written"

# Names beyond ASCII keep their UTF-8 form in the manifest; a link to a
# directory (a reparse point) is neither recorded nor entered. (Wine shows a
# Unix link to a file as the file itself, so file links are not tried here.)
mkdir -p "docs/日本" site
printf 'café\n' >"café.html"
printf 'nihon\n' >"docs/日本/語.txt"
printf 'smile\n' >"😀.txt"
printf 'wide tilde\n' >"～.txt"
printf 'outside\n' >"$E2E_DIR/outside.txt"
ln -s "$E2E_DIR" linked-dir
run_kmr deploy --prebuilt
expect_status 0
expect_err ""
expect_out_match "hashed 4 files
uploaded 4 new files, 0 already stored
preview deployment ready: $EMU_URL/d/[0-9a-z]{7}/"
# A file, not a console, gets the bytes as written: no carriage returns.
if grep -q $'\r' "$E2E_DIR/kmr.out"; then fail "carriage returns in the output"; fi
short=$(sed -n 's|^preview deployment ready: .*/d/\([0-9a-z]*\)/$|\1|p' <<<"$OUT")
[ "$(emu_curl "$EMU_URL/d/$short/caf%C3%A9.html")" = café ] || fail "café.html not served"
[ "$(emu_curl "$EMU_URL/d/$short/docs/%E6%97%A5%E6%9C%AC/%E8%AA%9E.txt")" = nihon ] ||
  fail "docs/日本/語.txt not served under its manifest path"
status=$(emu_curl -o /dev/null -w '%{http_code}' "$EMU_URL/d/$short/linked-dir/outside.txt")
[ "$status" = 404 ] || fail "a linked directory was entered ($status)"

# Local paths in errors use backslashes.
mkdir -p sub/inner
printf 'refused\n' >sub/inner/refused.txt
emu_post /_emulator/faults \
  '{"kind":"status","method":"PUT","path":"/v1/files/","status":403,"error":"refused","count":0}' >/dev/null
run_kmr deploy --prebuilt sub
emu_post /_emulator/faults/reset >/dev/null
expect_status 1
expect_err_match 'error: uploading sub\\inner\\refused\.txt: api error 403: .*'

if [ "$KMR_E2E_SCHEME" = https ]; then
  # A CA file that does not sign the server's certificate: Schannel refuses
  # it and the server sees no request.
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=other-ca \
    -keyout "$E2E_DIR/other.key" -out "$E2E_DIR/other.pem" 2>/dev/null
  emu_post /_emulator/journal/reset >/dev/null
  SSL_CERT_FILE="$E2E_DIR/other.pem" run_kmr ls
  expect_status 1
  expect_err_match "error: Get \"$EMU_URL/v1/projects/[^\"]+\": schannel: CertGetCertificateChain trust error CERT_TRUST_IS_PARTIAL_CHAIN"
  [ "$(emu_get /_emulator/journal | json_field requests)" = "[]" ] ||
    fail "the server received a request from an untrusted connection"
fi
echo ok
