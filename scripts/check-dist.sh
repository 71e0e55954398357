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
#     completion, nothing else.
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
for f in "$deb" "$zip" dist/SHA256SUMS; do
  [ -f "$f" ] || fail "$f is missing: run make dist"
done
(cd dist && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match"
[ "$(wc -l <dist/SHA256SUMS)" = 2 ] || fail "SHA256SUMS should name two files"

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
cmp -s "$work/zip/kmr.exe" build/windows/kmr.exe || fail "kmr.exe is not the one of build/windows"
head -c 2 "$work/zip/kmr.exe" | grep -q MZ || fail "kmr.exe is no Windows program"
[ "$(grep -c $'\r$' "$work/zip/README.txt")" = "$(wc -l <"$work/zip/README.txt")" ] ||
  fail "README.txt does not end every line with CRLF"
tr -d '\r' <"$work/zip/README.txt" | cmp -s - README.md || fail "README.txt is not the README"
grep -q 'Register-ArgumentCompleter -Native' "$work/zip/kmr-completion.ps1" ||
  fail "kmr-completion.ps1 registers no completer"
say "all checks passed"
