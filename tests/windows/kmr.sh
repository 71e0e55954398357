#!/usr/bin/env bash
# kmr.exe under Wine, run the way the scenarios run kmr: the Windows home
# directory (%USERPROFILE%) is $HOME, and SSL_CERT_FILE is handed over as a
# Windows path. KMR_EXE names kmr.exe, KMR_WINE the Wine runner
# (scripts/wine.sh). The process stays the one that the caller started, so
# that a SIGINT reaches kmr.exe as Ctrl+C. The home directory follows
# $HOME only while a server started with `scripts/wine.sh --warm` runs (CTest
# starts one).
set -euo pipefail

# A Unix path as Wine's drive Z: sees it.
windows_path() {
  local path=$1
  [[ $path = /* ]] || path=$PWD/$path
  printf 'Z:%s' "${path//\//\\}"
}

if [ -z "${KMR_WINE_USERPROFILE+set}" ] && [ -n "${HOME:-}" ]; then
  KMR_WINE_USERPROFILE=$(windows_path "$HOME")
  export KMR_WINE_USERPROFILE
fi
if [ -n "${SSL_CERT_FILE:-}" ]; then
  SSL_CERT_FILE=$(windows_path "$SSL_CERT_FILE")
  export SSL_CERT_FILE
fi
exec "${KMR_WINE:?}" "${KMR_EXE:?}" "$@"
