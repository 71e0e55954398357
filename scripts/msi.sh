#!/usr/bin/env bash
# Builds the Windows Installer package of kmr from a folder that holds
# kmr.exe, README.txt and kmr-completion.ps1 (the files of the zip):
#   scripts/msi.sh DIR VERSION OUT.msi
#
# wixl (msitools) builds packaging/windows/kmr.wxs; msibuild then adds what
# wixl cannot express: the PATH entry (an Environment row: appended to the
# system PATH on install, removed on uninstall) and the two actions that
# write and remove it. The package is reproducible: the product code is the
# name-based UUID of the version, the package code a hash of every input,
# and wixl and msibuild run with the clock at SOURCE_DATE_EPOCH (the summary
# information and the storage record times; the cabinet records the files'
# own times, which the caller sets).
set -euo pipefail
[ $# = 3 ] || { echo "usage: $0 DIR VERSION OUT.msi" >&2; exit 2; }
dir=$1 version=$2 out=$3
src=$(cd "$(dirname "$0")/.." && pwd)
conf=$src/packaging/windows/release.conf
wxs=$src/packaging/windows/kmr.wxs

die() { echo "msi: $*" >&2; exit 1; }
setting() { # KEY: its value in release.conf
  local v
  v=$(sed -n "s/^$1=//p" "$conf")
  [ -n "$v" ] || die "$conf sets no $1"
  printf '%s' "$v"
}

# Windows Installer versions are three numbers, each at most 255.65535.65535.
[[ $version =~ ^([0-9]{1,3})\.([0-9]{1,5})\.([0-9]{1,5})$ ]] &&
  [ "${BASH_REMATCH[1]}" -le 255 ] && [ "${BASH_REMATCH[2]}" -le 65535 ] &&
  [ "${BASH_REMATCH[3]}" -le 65535 ] || die "version $version is not MAJOR.MINOR.PATCH within 255.65535.65535"
for f in kmr.exe README.txt kmr-completion.ps1; do
  [ -f "$dir/$f" ] || die "$dir/$f is missing"
done
[ -n "${SOURCE_DATE_EPOCH:-}" ] || SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct)
export TZ=UTC LC_ALL=C

upgrade_code=$(setting UPGRADE_CODE)
publisher=$(setting PUBLISHER)
product_name=$(setting PRODUCT_NAME)
download_base=${KMR_DOWNLOAD_BASE:-$(setting DOWNLOAD_BASE)}
uuid5() { # NAMESPACE NAME: the name-based (SHA-1) UUID, upper case
  python3 -c 'import sys, uuid; print(str(uuid.uuid5(uuid.UUID(sys.argv[1]), sys.argv[2])).upper())' "$1" "$2"
}
product_code=$(uuid5 "$(setting PRODUCT_CODE_NAMESPACE)" "$version")
# The package code names this very package: the same inputs, the same code.
package_code=$(uuid5 "$(setting PRODUCT_CODE_NAMESPACE)" "package $(
  cd "$dir" && sha256sum kmr.exe README.txt kmr-completion.ps1 "$wxs" "$conf" "$src/scripts/msi.sh" |
    cut -c1-64 | tr '\n' ' ') $version $SOURCE_DATE_EPOCH $download_base")

work=$(mktemp -d "${TMPDIR:-/tmp}/kmr-msi.XXXXXX")
trap 'rm -rf "$work"' EXIT
clock=(faketime -f "$(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S')")

# wixl finds the files only by paths relative to the current directory.
(cd "$dir" && "${clock[@]}" wixl -a x64 -o "$work/kmr.msi" \
  -D Version="$version" -D ProductCode="$product_code" -D UpgradeCode="$upgrade_code" \
  -D ProductName="$product_name" -D Publisher="$publisher" \
  -D Homepage="$(setting HOMEPAGE)" -D HelpLink="$(setting HELP_URL)" \
  -D DownloadBase="$download_base" -D SourceDir=. "$wxs")

# What wixl cannot write, added with msibuild:
# - the PATH entry, with the actions that write and remove it: =-*PATH is
#   set on install, removed on uninstall (-), in the system's environment
#   (*); [~]; appends the folder to what PATH holds already;
# - the uninstall entry's InstallLocation: ARPINSTALLLOCATION set from
#   INSTALLDIR right after CostFinalize by a type 51 action (wixl would
#   make it deferred and run it after InstallFinalize, where it sets nothing).
{
  printf 'Environment\tName\tValue\tComponent_\n'
  printf 's72\tl255\tL255\ts72\n'
  printf 'Environment\tEnvironment\n'
  printf 'KmrPath\t=-*PATH\t[~];[INSTALLDIR]\tKmrExe\n'
} >"$work/Environment.idt"
"${clock[@]}" msibuild "$work/kmr.msi" -i "$work/Environment.idt" \
  -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('RemoveEnvironmentStrings', 3300)" \
  -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('WriteEnvironmentStrings', 5200)" \
  -q "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('SetInstallLocation', 51, 'ARPINSTALLLOCATION', '[INSTALLDIR]')" \
  -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('SetInstallLocation', 1001)" \
  -s "$product_name $version" "$publisher" "x64;1033" "{$package_code}"
mv "$work/kmr.msi" "$out"
