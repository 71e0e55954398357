#!/usr/bin/env bash
# Signs Windows files (kmr.exe, the MSI) in place with Authenticode, as a
# release step; make dist calls it for kmr.exe before packing and for the
# MSI after building it. With no key configured it leaves the files as they
# are and says so: a build without a key is an unsigned build.
#
#   scripts/sign-windows.sh FILE...
#   scripts/sign-windows.sh --test-certificate DIR
#
# The key and certificate come from the environment:
#   KMR_SIGN_KEY            the private key: a file (PEM or DER), or, with
#                           KMR_SIGN_PKCS11_MODULE, the key on the token
#                           (a pkcs11: URI or the key's id)
#   KMR_SIGN_CERT           the certificate file (PEM or DER; the signer's
#                           certificate, then the intermediates)
#   KMR_SIGN_PKCS11_MODULE  the token's PKCS#11 module (a .so); the
#                           certificate may then be on the token too:
#   KMR_SIGN_PKCS11_CERT    the certificate on the token (instead of
#                           KMR_SIGN_CERT)
#   KMR_SIGN_PKCS11_ENGINE  the OpenSSL engine that loads the module, when
#                           osslsigncode does not find its default one
#   KMR_SIGN_PASSWORD_FILE  a file holding the key's password or the
#                           token's PIN, when it needs one
#   KMR_SIGN_TIMESTAMP_URL  an RFC 3161 time-stamp server. A release names
#                           one: the signature then stays valid after the
#                           certificate expires. Without one the signature
#                           carries the commit's time (SOURCE_DATE_EPOCH)
#                           and signing the same file twice gives the same
#                           bytes; a time-stamped signature never does.
#
# --test-certificate writes a throw-away CA (ca.pem) and a code-signing
# certificate issued by it (cert.pem, key.pem) into DIR, for the checks;
# nothing trusts them.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
conf=$src/packaging/windows/release.conf
say() { echo "sign-windows: $*" >&2; }
die() { say "$*"; exit 1; }

if [ "${1:-}" = --test-certificate ]; then
  [ $# = 2 ] || die "usage: $0 --test-certificate DIR"
  dir=$2
  mkdir -p "$dir"
  cat >"$dir/codesign.cnf" <<'CNF'
[codesign]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout "$dir/ca.key" -out "$dir/ca.pem" \
    -subj "/CN=kmr throw-away test CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout "$dir/key.pem" -out "$dir/cert.csr" \
    -subj "/CN=kmr throw-away test signer" 2>/dev/null
  openssl x509 -req -in "$dir/cert.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -set_serial 1 -days 2 -extfile "$dir/codesign.cnf" -extensions codesign \
    -out "$dir/cert.pem" 2>/dev/null
  rm -f "$dir/ca.key" "$dir/cert.csr" "$dir/codesign.cnf"
  exit 0
fi
[ $# -gt 0 ] || die "usage: $0 FILE... | --test-certificate DIR"

key=${KMR_SIGN_KEY:-} cert=${KMR_SIGN_CERT:-}
module=${KMR_SIGN_PKCS11_MODULE:-} token_cert=${KMR_SIGN_PKCS11_CERT:-}
if [ -z "$key" ]; then
  [ -z "$cert$module$token_cert" ] ||
    die "a certificate or PKCS#11 module is named but no key (KMR_SIGN_KEY)"
  say "no signing key configured (KMR_SIGN_KEY): $(for f in "$@"; do printf "%s " "${f##*/}"; done)left unsigned"
  exit 0
fi

args=(sign -h sha256)
if [ -n "$module" ]; then
  [ -f "$module" ] || die "the PKCS#11 module $module does not exist"
  [ -n "${KMR_SIGN_PKCS11_ENGINE:-}" ] && args+=(-pkcs11engine "$KMR_SIGN_PKCS11_ENGINE")
  args+=(-pkcs11module "$module")
  if [ -n "$token_cert" ]; then
    args+=(-pkcs11cert "$token_cert")
  else
    [ -n "$cert" ] || die "with a PKCS#11 module, name the certificate: KMR_SIGN_CERT or KMR_SIGN_PKCS11_CERT"
  fi
else
  [ -f "$key" ] || die "the key file $key does not exist"
  [ -n "$cert" ] || die "a key is named but no certificate (KMR_SIGN_CERT)"
fi
if [ -n "$cert" ]; then
  [ -f "$cert" ] || die "the certificate file $cert does not exist"
  args+=(-certs "$cert")
fi
args+=(-key "$key")
if [ -n "${KMR_SIGN_PASSWORD_FILE:-}" ]; then
  [ -f "$KMR_SIGN_PASSWORD_FILE" ] || die "the password file $KMR_SIGN_PASSWORD_FILE does not exist"
  args+=(-readpass "$KMR_SIGN_PASSWORD_FILE")
fi
if [ -n "${KMR_SIGN_TIMESTAMP_URL:-}" ]; then
  args+=(-ts "$KMR_SIGN_TIMESTAMP_URL")
else
  [ -n "${SOURCE_DATE_EPOCH:-}" ] || SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct)
  args+=(-time "$SOURCE_DATE_EPOCH")
fi
# What Windows shows as the program's name and link in its prompts.
name=$(sed -n 's/^PRODUCT_NAME=//p' "$conf")
url=$(sed -n 's/^HOMEPAGE=//p' "$conf")
args+=(-n "$name" -i "$url")

work=$(mktemp -d "${TMPDIR:-/tmp}/kmr-sign.XXXXXX")
trap 'rm -rf "$work"' EXIT
for f in "$@"; do
  [ -f "$f" ] || die "$f does not exist"
  rm -f "$work/signed" "$work/signature"
  # A file signed already would get a second signature on top.
  if osslsigncode extract-signature -in "$f" -out "$work/signature" >/dev/null 2>&1; then
    die "$f is signed already"
  fi
  if ! osslsigncode "${args[@]}" -in "$f" -out "$work/signed" >"$work/log" 2>&1; then
    cat "$work/log" >&2
    die "signing $f failed"
  fi
  chmod --reference="$f" "$work/signed"
  mv -f "$work/signed" "$f"
  say "signed $f"
done
