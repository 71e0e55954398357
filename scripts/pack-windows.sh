#!/usr/bin/env bash
# Packs a kmr.exe into the two Windows release files, in OUTDIR:
#   kmr-VERSION-windows-amd64.zip   kmr.exe, README.txt, kmr-completion.ps1
#   kmr-VERSION-windows-amd64.msi   the same three files (scripts/msi.sh)
#
#   scripts/pack-windows.sh KMR.EXE VERSION OUTDIR
#
# When a signing key is configured (scripts/sign-windows.sh), kmr.exe is
# signed before it is packed, so that the zip and the MSI carry the same
# signed program, and the MSI is signed after it is built. Every time stamp
# is SOURCE_DATE_EPOCH: the zip is flat and sorted, without extra fields,
# its DOS times in UTC.
set -euo pipefail
[ $# = 3 ] || { echo "usage: $0 KMR.EXE VERSION OUTDIR" >&2; exit 2; }
exe=$1 version=$2 out=$3
src=$(cd "$(dirname "$0")/.." && pwd)
umask 022
export LC_ALL=C TZ=UTC
[ -n "${SOURCE_DATE_EPOCH:-}" ] || SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct)
export SOURCE_DATE_EPOCH
[ -f "$exe" ] || { echo "pack-windows: $exe does not exist" >&2; exit 1; }
mkdir -p "$out"
out=$(cd "$out" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/kmr-pack.XXXXXX")
trap 'rm -rf "$work"' EXIT
files=$work/files
mkdir "$files"
cp "$exe" "$files/kmr.exe"
sed 's/\r*$/\r/' "$src/README.md" >"$files/README.txt"
sed 's/\r*$/\r/' "$src/completions/kmr-completion.ps1" >"$files/kmr-completion.ps1"
"$src/scripts/sign-windows.sh" "$files/kmr.exe"
chmod 0644 "$files"/*
touch -d "@$SOURCE_DATE_EPOCH" "$files"/*

zip_name=kmr-$version-windows-amd64.zip
msi_name=kmr-$version-windows-amd64.msi
rm -f "$out/$zip_name" "$out/$msi_name"
(cd "$files" && printf '%s\n' README.txt kmr-completion.ps1 kmr.exe | zip -X -D -9 -q "$out/$zip_name" -@)
"$src/scripts/msi.sh" "$files" "$version" "$out/$msi_name"
"$src/scripts/sign-windows.sh" "$out/$msi_name"
