#!/usr/bin/env bash
# Runs a Windows program under Wine in the project's own Wine prefix
# (build/windows-wine, made on first use), quietly. CTest uses it as the
# emulator of the Windows build; the Windows scenarios run kmr.exe with it.
#   scripts/wine.sh build/windows/kmr.exe version
# Keep a wineserver running across many calls with `scripts/wine.sh --warm`
# (each start then takes a fraction of a second) and stop it with
# `scripts/wine.sh --stop`. KMR_WINE_USERPROFILE sets %USERPROFILE%.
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

# The home directory that Windows programs see: the prefix's own profile
# unless the caller chooses one (an empty value leaves it empty).
export KMR_WINE_USERPROFILE=${KMR_WINE_USERPROFILE-"C:\\users\\$(id -un)"}

case "${1:-}" in
  # A server that is running already (status 2) serves as well. Wine sets
  # %USERPROFILE% from the registry, whatever the caller's environment says,
  # and rewrites that value whenever a server starts; pointing it at
  # KMR_WINE_USERPROFILE lets the caller choose.
  --warm)
    # The server leaves for the background; it must not hold the caller's
    # output open (CTest would wait for it).
    "$server" -p </dev/null >/dev/null 2>&1 || [ $? -eq 2 ]
    # The first program of a session starts Wine's own services, which
    # stay; they must not hold the caller's output open either.
    exec "$loader" reg add 'HKCU\Volatile Environment' /v USERPROFILE \
      /t REG_EXPAND_SZ /d '%KMR_WINE_USERPROFILE%' /f </dev/null >/dev/null 2>&1 ;;
  --stop) exec "$server" -k ;;
esac
exec "$loader" "$@"
