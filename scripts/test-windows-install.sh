#!/usr/bin/env bash
# Installs, upgrades and removes the kmr MSI under Wine, in a throw-away
# Wine prefix, as a Windows user would with msiexec, silently:
#   1. the MSI of an older version (kmr.exe built with that version) installs
#      into C:\Program Files\kmr, puts that folder on the system PATH once,
#      and `kmr version` runs through the PATH from another folder; Settings'
#      uninstall entry names the version, the publisher, the links and the
#      folder;
#   2. the MSI of this version (build/windows/kmr.exe, which `make windows`
#      built) upgrades it: one uninstall entry, the new version's, one PATH
#      entry, and `kmr version` reports the new version;
#   3. installing the older MSI again is refused and changes nothing;
#   4. msiexec /x removes the folder, the PATH entry and the uninstall entry.
# Both MSIs are signed with a throw-away certificate first, as a release's
# are. Every Wine call is bounded in time, and the prefix's Wine processes
# are stopped (wineserver -k) on every way out.
#
# Wine is not Windows: it removes a PATH entry even when the package does
# not ask for it, and leaves the separator behind (so cmd, which gives up
# silently on an empty PATH entry, cannot find kmr after an upgrade under
# Wine); make check-dist checks the MSI's PATH row itself.
#   scripts/test-windows-install.sh [--keep]
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
keep=""
[ "${1:-}" = --keep ] && keep=1
export LC_ALL=C TZ=UTC
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH

say() { echo "test-windows-install: $*" >&2; }
fail() { say "FAIL: $*"; exit 1; }

version=$(sed -n 's/^project(kmr VERSION \([0-9][0-9.]*\) .*/\1/p' CMakeLists.txt)
[[ $version =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)$ ]] || fail "no version in CMakeLists.txt"
major=${BASH_REMATCH[1]} minor=${BASH_REMATCH[2]} patch=${BASH_REMATCH[3]}
if [ "$patch" -gt 0 ]; then older=$major.$minor.$((patch - 1))
elif [ "$minor" -gt 0 ]; then older=$major.$((minor - 1)).0
elif [ "$major" -gt 0 ]; then older=$((major - 1)).0.0
else fail "version $version has no lower version"; fi
[ -f build/windows/kmr.exe ] || fail "no build/windows/kmr.exe: run make windows"

# kmr.exe of the older version: the same sources, another version number.
say "building kmr.exe $older"
cmake --preset windows -B build/windows-older -DKMR_VERSION="$older" -DKMR_BUILD_TESTS=OFF >/dev/null
cmake --build build/windows-older --target kmr -j2 >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/kmr-msi-wine.XXXXXX")
export KMR_WINEPREFIX=$work/prefix WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  timeout -k 5 60 "$src/scripts/wine.sh" --stop >/dev/null 2>&1 || true
  if [ -n "$keep" ]; then say "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

say "packing and signing both MSIs"
scripts/sign-windows.sh --test-certificate "$work/cert"
export KMR_SIGN_KEY=$work/cert/key.pem KMR_SIGN_CERT=$work/cert/cert.pem
scripts/pack-windows.sh build/windows-older/kmr.exe "$older" "$work/old" 2>/dev/null
scripts/pack-windows.sh build/windows/kmr.exe "$version" "$work/new" 2>/dev/null
old_msi=$work/old/kmr-$older-windows-amd64.msi
new_msi=$work/new/kmr-$version-windows-amd64.msi
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# Every Wine program here is bounded; a hung installer fails the test.
wine() { timeout -k 10 "${WINE_TIMEOUT:-180}" "$src/scripts/wine.sh" "$@"; }
say "making the Wine prefix"
WINE_TIMEOUT=300 wine --warm || fail "the Wine prefix could not be made"

uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
env_key='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
code_of() { # VERSION: the product code the MSI of that version has
  python3 -c 'import sys, uuid; print(str(uuid.uuid5(uuid.UUID(sys.argv[1]), sys.argv[2])).upper())' \
    "$(sed -n 's/^PRODUCT_CODE_NAMESPACE=//p' packaging/windows/release.conf)" "$1"
}
folder=$KMR_WINEPREFIX/drive_c/Program\ Files/kmr
elsewhere=$work/elsewhere # a folder without kmr.exe, the current one
mkdir -p "$elsewhere"

# How many entries of the system PATH name kmr's folder.
path_entries() {
  wine reg query "$env_key" /v PATH | tr -d '\r' | sed -n 's/^ *PATH *REG_[A-Z_]* *//p' |
    tr ';' '\n' | grep -ciE '^C:\\Program Files\\kmr\\?$' || true
}
# The uninstall entries of kmr: "DisplayName DisplayVersion" lines.
uninstall_entries() {
  wine reg query "$uninstall_key" /s | tr -d '\r' | awk '
    /^HKEY/ { name = ""; ver = "" }
    $1 == "DisplayName" { name = substr($0, index($0, "REG_SZ") + 6); gsub(/^ +/, "", name) }
    $1 == "DisplayVersion" { ver = $3 }
    name == "Kelmora CLI" && ver != "" { print name " " ver; name = "" }'
}
reg_value() { # KEY NAME
  wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
version_through_path() { # how: cmd or loader
  if [ "$1" = cmd ]; then
    (cd "$elsewhere" && wine cmd /c 'kmr version') | tr -d '\r'
  else
    (cd "$elsewhere" && wine kmr version) | tr -d '\r'
  fi
}
expect_version() { # VERSION OUTPUT
  [[ $2 =~ ^kmr\ $1\ \([0-9a-f]{8},\ built\ [0-9T:+-]+\)\ windows/amd64$ ]] ||
    fail "kmr version through the PATH printed '$2', not version $1"
}

# 1. Install the older version.
say "msiexec /i $(basename "$old_msi") /qn"
wine msiexec /i "$(winpath "$old_msi")" /qn || fail "installing $older failed (status $?)"
[ -f "$folder/kmr.exe" ] || fail "no kmr.exe in C:\\Program Files\\kmr"
[ "$(path_entries)" = 1 ] || fail "the system PATH names kmr's folder $(path_entries) times, not once"
expect_version "$older" "$(version_through_path cmd)"
old_key="$uninstall_key\\{$(code_of "$older")}"
[ "$(reg_value "$old_key" DisplayVersion)" = "$older" ] || fail "no uninstall entry for $older"
[ "$(reg_value "$old_key" Publisher)" = Kelmora ] || fail "the uninstall entry names no publisher"
[ "$(reg_value "$old_key" InstallLocation)" = 'C:\Program Files\kmr\' ] ||
  fail "the uninstall entry's InstallLocation is '$(reg_value "$old_key" InstallLocation)'"
for v in URLInfoAbout HelpLink URLUpdateInfo; do
  [[ $(reg_value "$old_key" $v) == https://* ]] || fail "the uninstall entry's $v is no link"
done

# 2. Upgrade to this version.
say "msiexec /i $(basename "$new_msi") /qn (upgrade)"
wine msiexec /i "$(winpath "$new_msi")" /qn || fail "upgrading to $version failed (status $?)"
[ "$(uninstall_entries)" = "Kelmora CLI $version" ] ||
  fail "after the upgrade the uninstall entries are: $(uninstall_entries | tr '\n' ';')"
[ "$(path_entries)" = 1 ] || fail "after the upgrade the PATH names kmr's folder $(path_entries) times"
unzip -p "$work/new/kmr-$version-windows-amd64.zip" kmr.exe | cmp -s - "$folder/kmr.exe" ||
  fail "the installed kmr.exe is not the new one"
expect_version "$version" "$(version_through_path loader)"

# 3. A downgrade is refused and leaves the new version in place.
say "msiexec /i $(basename "$old_msi") /qn (downgrade, refused)"
if wine msiexec /i "$(winpath "$old_msi")" /qn; then fail "the downgrade to $older was not refused"; fi
[ "$(uninstall_entries)" = "Kelmora CLI $version" ] || fail "the refused downgrade changed the uninstall entries"
expect_version "$version" "$(version_through_path loader)"

# 4. Uninstall.
say "msiexec /x $(basename "$new_msi") /qn"
wine msiexec /x "$(winpath "$new_msi")" /qn || fail "uninstalling failed (status $?)"
[ ! -e "$folder" ] || fail "C:\\Program Files\\kmr is still there"
[ "$(path_entries)" = 0 ] || fail "the system PATH still names kmr's folder"
[ -z "$(uninstall_entries)" ] || fail "an uninstall entry is left: $(uninstall_entries)"
out=$(cd "$elsewhere" && wine kmr version 2>&1) && fail "kmr still runs after the uninstall: $out"
say "install, upgrade, refused downgrade and uninstall passed"
