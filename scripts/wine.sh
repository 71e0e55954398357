#!/usr/bin/env bash
# Runs a Windows program under Wine in the project's own Wine prefix
# (build/windows-wine, made on first use), quietly. CTest uses it as the
# emulator of the Windows build; the Windows scenarios run kmr.exe with it.
#   scripts/wine.sh build/windows/kmr.exe version
# Keep a wineserver running across many calls with `scripts/wine.sh --warm`
# (each start then takes a fraction of a second) and stop it with
# `scripts/wine.sh --stop`.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${KMR_WINEPREFIX:-$root/build/windows-wine}
export WINEARCH=win64 WINEDEBUG=-all
loader=/usr/lib/wine/wine64
server=/usr/lib/wine/wineserver64
[ -x "$server" ] || server=wineserver

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  # Two callers may start at once: the first makes the prefix.
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    "$loader" wineboot --init >/dev/null 2>&1
    "$server" -w
  fi
  flock -u 9
fi

case "${1:-}" in
  --warm) exec "$server" -p ;;
  --stop) exec "$server" -k ;;
esac
exec "$loader" "$@"
