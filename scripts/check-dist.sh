#!/usr/bin/env bash
# make check-dist: checks the files that make dist left in dist/.
#   - SHA256SUMS holds for both files;
#   - lintian finds no error in the package (its warnings are printed);
#   - the package holds exactly the files it should, owned by root, with
#     fixed modes, and installs (dpkg into a throwaway root): kmr runs, its
#     manual page renders without warnings (man and mandoc), and bash and
#     fish find their completions where the package put them;
#   - with KMR_DIST_INSTALL=1, as root (CI), the same after a real
#     `dpkg -i`: kmr on the PATH, `man kmr`, completion in bash; the package
#     is removed again afterwards;
#   - the zip holds kmr.exe, README.txt (CRLF lines) and the PowerShell
#     completion, nothing else;
#   - the MSI: its version and codes, the PATH entry and the actions that
#     write and remove it, the upgrade and downgrade rules, no shortcut, and
#     the same three files as the zip, kmr.exe the one of build/windows
#     (scripts/test-windows-install.sh installs it under Wine);
#   - the winget and Scoop manifests validate against their formats' JSON
#     schemas (packaging/windows/schemas) and describe these files;
#   - signatures: signed files (a release) are verified against
#     KMR_SIGN_CA (default: the system's CAs); an unsigned build is packed
#     again, signed with a throw-away certificate, and both signatures are
#     verified, against that CA and (failing) against another; the same
#     key on a SoftHSM token, used through its PKCS#11 module, signs too.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
export LC_ALL=C

fail() { echo "check-dist: FAIL: $*" >&2; exit 1; }
say() { echo "check-dist: $*" >&2; }

version=$(sed -n 's/^project(kmr VERSION \([0-9][0-9.]*\) .*/\1/p' CMakeLists.txt)
deb_version=$(dpkg-parsechangelog -l packaging/debian/changelog -S Version)
arch=$(dpkg --print-architecture)
deb=dist/kmr_${deb_version}_$arch.deb
zip=dist/kmr-$version-windows-amd64.zip
msi=dist/kmr-$version-windows-amd64.msi
for f in "$deb" "$zip" "$msi" dist/SHA256SUMS dist/kmr.json; do
  [ -f "$f" ] || fail "$f is missing: run make dist"
done
(cd dist && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match"
[ "$(wc -l <dist/SHA256SUMS)" = 3 ] || fail "SHA256SUMS should name three files"

work=$(mktemp -d "${TMPDIR:-/tmp}/kmr-check-dist.XXXXXX")
installed_for_real=""
cleanup() {
  if [ -n "$installed_for_real" ]; then
    dpkg -r kmr >/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# --- lintian: errors fail; warnings are shown.
say "lintian $deb"
status=0
lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1 || status=$?
cat "$work/lintian.txt" >&2
case $status in
  0) ;;
  1) fail "lintian reports errors" ;;
  *) fail "lintian did not run (status $status)" ;;
esac

# --- What the package holds: paths, modes, owners.
dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' >"$work/contents"
cat >"$work/want" <<EOF
drwxr-xr-x root/root ./
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/kmr
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/bash-completion/
drwxr-xr-x root/root ./usr/share/bash-completion/completions/
-rw-r--r-- root/root ./usr/share/bash-completion/completions/kmr
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/kmr/
-rw-r--r-- root/root ./usr/share/doc/kmr/README.md.gz
-rw-r--r-- root/root ./usr/share/doc/kmr/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/kmr/copyright
drwxr-xr-x root/root ./usr/share/fish/
drwxr-xr-x root/root ./usr/share/fish/vendor_completions.d/
-rw-r--r-- root/root ./usr/share/fish/vendor_completions.d/kmr.fish
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/kmr.1.gz
drwxr-xr-x root/root ./usr/share/zsh/
drwxr-xr-x root/root ./usr/share/zsh/vendor-completions/
-rw-r--r-- root/root ./usr/share/zsh/vendor-completions/_kmr
EOF
diff -u "$work/want" "$work/contents" >&2 || fail "the package's files differ from the list above"
depends=$(dpkg-deb -f "$deb" Depends)
say "Depends: $depends"
[[ $depends == *libc6* && $depends == *libcurl4* ]] || fail "Depends lacks the libraries kmr links"

# --- Installed into a throwaway root.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
# Its dependencies are the system's, not the empty root's.
dpkg --root="$root" --force-depends --force-not-root --force-script-chrootless \
  -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i into $root failed"; }

check_install() { # root ("" for the system) , the kmr to run
  local r=$1 kmr=$2 out page
  out=$("$kmr" version) || fail "$kmr version failed"
  [[ $out =~ ^kmr\ $version\ \([0-9a-f]{8},\ built\ [0-9T:+-]+\)\ linux/amd64$ ]] ||
    fail "unexpected version report: $out"
  "$kmr" >/dev/null 2>"$work/usage" && fail "kmr without a command succeeded"
  head -n 1 "$work/usage" | grep -qx 'kmr - Kelmora CLI' || fail "no usage text from $kmr"
  page=$r/usr/share/man/man1/kmr.1.gz
  if [ -z "$r" ]; then
    page=$(man -w kmr) || fail "man kmr finds no page"
    [ "$page" = /usr/share/man/man1/kmr.1.gz ] || fail "man kmr found $page"
  fi
  man --warnings -l "$page" 2>"$work/man.err" | grep -q 'KMR_TOKEN' ||
    fail "the manual page does not render"
  [ ! -s "$work/man.err" ] || { cat "$work/man.err" >&2; fail "man reports warnings"; }
  zcat "$page" | mandoc -T lint -W warning || fail "mandoc reports warnings"
  bash tests/completion/completion.sh --root "${r:-/}"
}
say "installed into a throwaway root"
check_install "$root" "$root/usr/bin/kmr"

if [ "${KMR_DIST_INSTALL:-}" = 1 ]; then
  [ "$(id -u)" = 0 ] || fail "KMR_DIST_INSTALL=1 needs root"
  if dpkg-query -W -f='${Status}' kmr 2>/dev/null | grep -q 'install ok installed'; then
    fail "a kmr package is installed already; not touching it"
  fi
  say "dpkg -i $deb"
  dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }
  installed_for_real=1
  [ "$(command -v kmr)" = /usr/bin/kmr ] || fail "kmr is not on the PATH as /usr/bin/kmr"
  check_install "" kmr
fi

# --- The zip.
say "checking $zip"
unzip -Z1 "$zip" >"$work/members"
printf '%s\n' README.txt kmr-completion.ps1 kmr.exe | diff -u - "$work/members" >&2 ||
  fail "the zip's members differ"
unzip -q -d "$work/zip" "$zip"
head -c 2 "$work/zip/kmr.exe" | grep -q MZ || fail "kmr.exe is no Windows program"
# A signed kmr.exe is the one of build/windows with a signature added.
signed() { osslsigncode extract-signature -in "$1" -out "$work/signature.$RANDOM" >/dev/null 2>&1; }
exe_signed=""
if signed "$work/zip/kmr.exe"; then
  exe_signed=1
  osslsigncode remove-signature -in "$work/zip/kmr.exe" -out "$work/unsigned.exe" >/dev/null ||
    fail "the signature of kmr.exe cannot be removed"
  cmp -s "$work/unsigned.exe" build/windows/kmr.exe || fail "kmr.exe, unsigned, is not the one of build/windows"
else
  cmp -s "$work/zip/kmr.exe" build/windows/kmr.exe || fail "kmr.exe is not the one of build/windows"
fi
[ "$(grep -c $'\r$' "$work/zip/README.txt")" = "$(wc -l <"$work/zip/README.txt")" ] ||
  fail "README.txt does not end every line with CRLF"
tr -d '\r' <"$work/zip/README.txt" | cmp -s - README.md || fail "README.txt is not the README"
grep -q 'Register-ArgumentCompleter -Native' "$work/zip/kmr-completion.ps1" ||
  fail "kmr-completion.ps1 registers no completer"

# --- The MSI, read back with msitools.
say "checking $msi"
setting() { sed -n "s/^$1=//p" packaging/windows/release.conf; }
table() { msiinfo export "$msi" "$1" | tr -d '\r' | tail -n +4 | sort; }
property() { table Property | awk -F '\t' -v k="$1" '$1 == k { print $2 }'; }
product_code=$(python3 -c 'import sys, uuid; print(str(uuid.uuid5(uuid.UUID(sys.argv[1]), sys.argv[2])).upper())' \
  "$(setting PRODUCT_CODE_NAMESPACE)" "$version")
[ "$(property ProductVersion)" = "$version" ] || fail "the MSI is version $(property ProductVersion)"
[ "$(property ProductCode)" = "{$product_code}" ] || fail "the MSI's product code is $(property ProductCode)"
[ "$(property UpgradeCode)" = "{$(setting UPGRADE_CODE)}" ] || fail "the MSI's upgrade code is $(property UpgradeCode)"
[ "$(property ALLUSERS)" = 1 ] || fail "the MSI is not per-machine"
[ "$(property Manufacturer)" = "$(setting PUBLISHER)" ] || fail "the MSI's publisher is $(property Manufacturer)"
for p in ARPURLINFOABOUT ARPHELPLINK ARPURLUPDATEINFO; do
  [[ $(property $p) == https://* ]] || fail "the MSI's $p is not a link"
done
# The PATH entry: set on install, removed on uninstall, system-wide,
# appended; Wine removes it even without the '-', so only this shows it.
printf 'KmrPath\t=-*PATH\t[~];[INSTALLDIR]\tKmrExe\n' | diff -u - <(table Environment) >&2 ||
  fail "the MSI's Environment table differs"
table CustomAction | grep -qP '^SetInstallLocation\t51\tARPINSTALLLOCATION\t\[INSTALLDIR\]' ||
  fail "the MSI does not record its folder for the uninstall entry"
table InstallExecuteSequence >"$work/sequence"
for action in 'RemoveEnvironmentStrings\t\t3300' 'WriteEnvironmentStrings\t\t5200' 'SetInstallLocation\t\t1001' \
  'FindRelatedProducts\t' 'RemoveExistingProducts\t'; do
  grep -qP "^$action" "$work/sequence" || fail "the MSI does not run ${action%%\\t*}"
done
# Upgrade rows: older versions are found (and removed), a newer one is
# detected (and refused by the launch condition).
table Upgrade | awk -F '\t' '{ print $1, $2, $3, $5, $7 }' >"$work/upgrade"
printf '%s\n' "{$(setting UPGRADE_CODE)}  $version 1 WIX_UPGRADE_DETECTED" \
  "{$(setting UPGRADE_CODE)} $version  2 WIX_DOWNGRADE_DETECTED" | sort | diff -u - "$work/upgrade" >&2 ||
  fail "the MSI's upgrade rules differ"
table LaunchCondition | grep -q '^NOT WIX_DOWNGRADE_DETECTED' || fail "the MSI does not refuse a downgrade"
[ -z "$(table Shortcut)" ] || fail "the MSI makes shortcuts"
table Directory | grep -qP '^INSTALLDIR\tProgramFiles64Folder\tkmr$' ||
  fail "the MSI does not install into Program Files\\kmr (64-bit)"
mkdir "$work/msi"
msiextract -C "$work/msi" "$msi" >/dev/null
(cd "$work/msi" && find . -type f | sort) >"$work/msi-files"
printf '%s\n' ./kmr/README.txt ./kmr/kmr-completion.ps1 ./kmr/kmr.exe |
  diff -u - "$work/msi-files" >&2 || fail "the MSI's files differ"
for f in kmr.exe README.txt kmr-completion.ps1; do
  cmp -s "$work/msi/kmr/$f" "$work/zip/$f" || fail "the MSI's $f is not the zip's"
done

# --- The winget and Scoop manifests.
say "checking the winget and Scoop manifests"
scripts/windows-manifests.py check dist "$version" packaging/windows/schemas ||
  fail "the winget or Scoop manifests are wrong"

# --- Signatures.
if [ -n "$exe_signed" ]; then
  signed "$msi" || fail "kmr.exe is signed but the MSI is not"
  ca=${KMR_SIGN_CA:-/etc/ssl/certs/ca-certificates.crt}
  say "verifying the signatures against $ca"
  for f in "$work/zip/kmr.exe" "$msi"; do
    osslsigncode verify -CAfile "$ca" -in "$f" >"$work/verify.log" 2>&1 ||
      { cat "$work/verify.log" >&2; fail "the signature of $f does not verify"; }
  done
else
  signed "$msi" && fail "the MSI is signed but kmr.exe is not"
  say "unsigned build: signing it again with a throw-away certificate"
  scripts/sign-windows.sh --test-certificate "$work/cert"
  scripts/sign-windows.sh --test-certificate "$work/other"
  KMR_SIGN_KEY=$work/cert/key.pem KMR_SIGN_CERT=$work/cert/cert.pem \
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct) \
    scripts/pack-windows.sh build/windows/kmr.exe "$version" "$work/signed" 2>"$work/pack.log" ||
    { cat "$work/pack.log" >&2; fail "packing with a signing key failed"; }
  unzip -q -d "$work/signed/zip" "$work/signed/$(basename "$zip")"
  mkdir "$work/signed/msi"
  msiextract -C "$work/signed/msi" "$work/signed/$(basename "$msi")" >/dev/null
  cmp -s "$work/signed/zip/kmr.exe" "$work/signed/msi/kmr/kmr.exe" ||
    fail "the signed zip and MSI hold different programs"
  osslsigncode remove-signature -in "$work/signed/zip/kmr.exe" -out "$work/signed/unsigned.exe" >/dev/null
  cmp -s "$work/signed/unsigned.exe" build/windows/kmr.exe || fail "signing changed more than the signature"
  for f in "$work/signed/zip/kmr.exe" "$work/signed/$(basename "$msi")"; do
    osslsigncode verify -CAfile "$work/cert/ca.pem" -in "$f" >"$work/verify.log" 2>&1 ||
      { cat "$work/verify.log" >&2; fail "the test signature of $(basename "$f") does not verify"; }
    osslsigncode verify -CAfile "$work/other/ca.pem" -in "$f" >/dev/null 2>&1 &&
      fail "the signature of $(basename "$f") verifies against a CA that did not issue it"
  done
  # The same key on a token (SoftHSM through its PKCS#11 module) gives the
  # same signature (RSA signatures are deterministic).
  say "signing with the key on a SoftHSM token"
  module=/usr/lib/softhsm/libsofthsm2.so
  [ -f "$module" ] || fail "no SoftHSM ($module): scripts/install-windows-deps.sh installs it"
  mkdir "$work/tokens"
  printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' \
    "$work/tokens" >"$work/softhsm2.conf"
  export SOFTHSM2_CONF=$work/softhsm2.conf
  printf '%s\n' 2468 >"$work/pin"
  softhsm2-util --init-token --free --label kmr-test --pin 2468 --so-pin 13579 >/dev/null
  softhsm2-util --import "$work/cert/key.pem" --token kmr-test --label codesign --id 01 \
    --pin 2468 >/dev/null
  cp build/windows/kmr.exe "$work/token.exe"
  # The engine named outright: osslsigncode's default search differs
  # between its versions.
  engine=$(dpkg -L libengine-pkcs11-openssl 2>/dev/null | grep -m1 '/engines-3/pkcs11\.so$' || true)
  [ -n "$engine" ] || fail "no PKCS#11 engine for OpenSSL: scripts/install-windows-deps.sh installs it"
  KMR_SIGN_PKCS11_ENGINE=$engine KMR_SIGN_PKCS11_MODULE=$module \
    KMR_SIGN_KEY='pkcs11:token=kmr-test;object=codesign;type=private' \
    KMR_SIGN_CERT=$work/cert/cert.pem KMR_SIGN_PASSWORD_FILE=$work/pin \
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct) scripts/sign-windows.sh "$work/token.exe" 2>"$work/token.log" ||
    { cat "$work/token.log" >&2; fail "signing with the key on the token failed"; }
  cmp -s "$work/token.exe" "$work/signed/zip/kmr.exe" ||
    fail "the key on the token signed differently from the key file"
fi
say "all checks passed"
