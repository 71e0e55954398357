#!/usr/bin/env bash
# Runs the main job of kmr against the local emulator, as a user would:
# sign in, link, a source deploy that follows its build, a prebuilt
# production deploy, the list, a promotion, and a plain GET of the page.
# Everything it starts is stopped on every way out, Ctrl+C included; the
# user's own credentials are never touched (HOME is a temporary directory).
set -euo pipefail

build=${1:-build/release}
root=$(cd "$(dirname "$0")/.." && pwd)
kmr="$root/$build/kmr"
emulator="$root/$build/emulator/kelmora-emulator"
[ -x "$emulator" ] || emulator="$root/$build/kelmora-emulator"
for bin in "$kmr" "$emulator"; do
  [ -x "$bin" ] || { echo "demo: $bin is missing; run 'make demo'" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kmr-demo.XXXXXX")
emu_pid=""
cleanup() {
  status=$?
  trap - EXIT INT TERM
  if [ -n "$emu_pid" ]; then
    kill "$emu_pid" 2>/dev/null || true
    wait "$emu_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step() { printf '\n\033[1m$ %s\033[0m\n' "$*"; }

"$emulator" --port 0 --tls --ca-file "$work/ca.pem" --url-file "$work/url" \
  --auto-approve >"$work/emulator.log" 2>&1 &
emu_pid=$!
for _ in $(seq 100); do
  [ -s "$work/url" ] && break
  kill -0 "$emu_pid" 2>/dev/null || { cat "$work/emulator.log" >&2; exit 1; }
  sleep 0.05
done
url=$(cat "$work/url")
echo "Emulator running at $url (its CA is trusted through SSL_CERT_FILE)"

export HOME="$work/home" SSL_CERT_FILE="$work/ca.pem"
export KMR_API_URL="$url" KMR_AUTH_URL="$url"
mkdir -p "$HOME"
cp -r "$root/examples/site" "$work/site"
printf 'API_TOKEN=never-leaves-this-machine\n' >"$work/site/.env"
cd "$work/site"

step kmr login
"$kmr" login
step kmr link --name hello-kelmora
"$kmr" link --name hello-kelmora
step kmr deploy
"$kmr" deploy | tee "$work/deploy.out"
first=$(sed -n 's/^Queued [a-z]* deployment \(.*\)$/\1/p' "$work/deploy.out")
step kmr deploy --prebuilt --prod .
"$kmr" deploy --prebuilt --prod . | tee "$work/prebuilt.out"
step kmr ls
"$kmr" ls
step kmr promote "$first"
"$kmr" promote "$first"
page=$(sed -n 's/^production deployment ready: //p' "$work/prebuilt.out")
step curl "$page"
curl -sS --fail --cacert "$SSL_CERT_FILE" "$page"
