#!/usr/bin/env bash
# Secret files never leave the machine and are never even opened: named
# pipes under secret names (opening one would block the deploy), and
# secrets with contents, at the root and deeper down, whatever the ignore
# files say. Neither their contents nor their names reach the service.
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/faults_lib.bash"

cd "$PROJECT_DIR"
login_and_link --name secrets
mkdir -p config keys
printf '<p>public</p>\n' >index.html
printf '.env.example is deployed\n' >.env.example
# Secrets that would block whoever opens them.
for name in .env id_rsa config/.env.production keys/server.key; do
  mkfifo "$name"
done
# Secrets with contents, some named in a negation the ignore rules do not
# support anyway.
printf 'API_TOKEN=do-not-upload-1\n' >config/.env.local
printf 'machine x login y password do-not-upload-2\n' >.netrc
printf -- '-----BEGIN PRIVATE KEY-----\ndo-not-upload-3\n' >keys/tls.pem
printf 'ssh-ed25519 do-not-upload-4\n' >keys/id_ed25519.pub
printf '!.netrc\n!keys/tls.pem\n' >.kmrignore
# Unreadable secrets (for a user other than root, who reads them anyway).
printf 'TOKEN=do-not-upload-5\n' >config/.env.staging
cp config/.env.staging keys/id_ecdsa
chmod 000 config/.env.staging keys/id_ecdsa

journal_reset
KMR_E2E_TIMEOUT=20 run_kmr deploy --prebuilt
expect_status 0
expect_err ""
expect_out_match "hashed 2 files
uploaded 2 new files, 0 already stored
preview deployment ready: $EMU_URL/d/[0-9a-z]{7}/"

# What the service received: two uploads and a manifest of two names.
emu_get /_emulator/journal >"$E2E_DIR/journal.json"
secret_hashes=$(printf 'TOKEN=do-not-upload-5\n' | sha256sum | cut -d' ' -f1)
for file in config/.env.local .netrc keys/tls.pem keys/id_ed25519.pub; do
  secret_hashes="$secret_hashes $(sha256sum <"$file" | cut -d' ' -f1)"
done
python3 - "$E2E_DIR/journal.json" $secret_hashes <<'EOF' || fail "a secret reached the service"
import json, sys
requests = json.load(open(sys.argv[1]))["requests"]
secret = set(sys.argv[2:])
for r in requests:
    if r["body_sha256"] in secret:
        sys.exit("the contents of a secret file were sent: " + r["target"])
    if any(h in r["target"] for h in secret):
        sys.exit("a secret's hash was named: " + r["target"])
EOF
url=$(tail -n 1 <<<"$OUT" | sed 's/^preview deployment ready: //')
for name in .env id_rsa config/.env.production keys/server.key config/.env.local \
  .netrc keys/tls.pem keys/id_ed25519.pub config/.env.staging keys/id_ecdsa \
  .kmrignore; do
  status=$(emu_curl -o /dev/null -w '%{http_code}' "$url$name")
  [ "$status" = 404 ] || fail "$name was deployed ($status)"
done
[ "$(emu_curl "$url.env.example")" = ".env.example is deployed" ] ||
  fail ".env.example was not deployed"
