#!/usr/bin/env bash
# Builds kmr.exe twice from the commit at HEAD, in two fresh clones in
# different directories at different times, without ccache, and checks that
# the two files are identical byte for byte. Uses the Windows dependencies
# of build/windows-deps (scripts/install-windows-deps.sh makes them). Takes
# two full builds of kmr.exe (several minutes on two cores):
#   scripts/check-reproducible-windows.sh [COMMIT]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
commit=$(git -C "$root" rev-parse "${1:-HEAD}")
deps=$(cd "$root/build/windows-deps" && pwd -P)
work=$(mktemp -d "${TMPDIR:-/tmp}/kmr-repro.XXXXXX")
trap 'rm -rf "$work"' EXIT

build() { # DIR: a clone of the commit, then kmr.exe built in it
  local dir=$1
  git clone -q --no-checkout "$root" "$dir"
  git -C "$dir" checkout -q --detach "$commit"
  (cd "$dir" && env -u CMAKE_CXX_COMPILER_LAUNCHER -u SOURCE_DATE_EPOCH \
      CCACHE_DISABLE=1 cmake --preset windows -DKMR_BUILD_TESTS=OFF \
      -DKMR_WINDOWS_DEPS="$deps" >/dev/null &&
    CCACHE_DISABLE=1 cmake --build build/windows -j2 --target kmr >/dev/null)
}

build "$work/first"
sleep 2 # another wall time for the second build
build "$work/a/second/directory"
first=$work/first/build/windows/kmr.exe
second=$work/a/second/directory/build/windows/kmr.exe
if cmp "$first" "$second"; then
  echo "kmr.exe of $commit is reproducible: $(sha256sum <"$first" | cut -c1-64)"
  exit 0
fi
echo "kmr.exe differs between two builds of $commit" >&2
diff <(x86_64-w64-mingw32-objdump -p "$first") \
  <(x86_64-w64-mingw32-objdump -p "$second") >&2 || true
exit 1
