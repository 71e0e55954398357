#!/usr/bin/env bash
# Checks that `make dist` is reproducible: the current commit is cloned twice,
# into directories of different names and depths, and built one after the
# other (so at different times) under different umasks, time zones and
# locales; the two dist/ directories must be byte for byte the same.
#
#   scripts/check-reproducible-dist.sh [--keep] [--against-tree]
#
# --against-tree builds one clone only and compares it with this tree's
# dist/, which `make dist` must have built from the same commit by the time
# the clone is built (half the time: this tree is the first directory).
#
# The Windows dependencies (build/windows-deps, minutes to build and not part
# of what is compared) are shared with this tree when it has them. ccache is
# off, so that every object is compiled in its own clone. --keep leaves the
# clones in place for a closer look (diffoscope, if you have it).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
keep="" against_tree=""
for arg in "$@"; do
  case $arg in
    --keep) keep=1 ;;
    --against-tree) against_tree=1 ;;
    *) echo "usage: $0 [--keep] [--against-tree]" >&2; exit 2 ;;
  esac
done

commit=$(git rev-parse HEAD)
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "check-reproducible-dist: note: uncommitted changes are not built; commit $commit is" >&2
fi
base=$(mktemp -d "${TMPDIR:-/tmp}/kmr-repro.XXXXXX")
[ -n "$keep" ] || trap 'rm -rf "$base"' EXIT
first=$base/a
second=$base/elsewhere/deeper/kmr-second-clone

clone() { # dir
  git clone -q --no-checkout "$src" "$1"
  git -C "$1" checkout -q --detach "$commit"
  local deps
  deps=$(readlink -f "$src/build/windows-deps" 2>/dev/null || true)
  if [ -n "$deps" ] && [ -f "$deps/prefix/lib/libcurl.a" ]; then
    mkdir -p "$1/build"
    ln -s "$deps" "$1/build/windows-deps"
  fi
}

build() { # dir umask TZ LANG
  echo "check-reproducible-dist: make dist in $1 (umask $2, TZ=$3, $(date -u +%H:%M:%S) UTC)" >&2
  # Unsigned: a signature is the signer's, checked by make check-dist.
  (cd "$1" && umask "$2" && env -u CMAKE_CXX_COMPILER_LAUNCHER -u KMR_SIGN_KEY -u KMR_SIGN_CERT \
    -u KMR_SIGN_PKCS11_MODULE -u KMR_SIGN_PKCS11_CERT CCACHE_DISABLE=1 \
    TZ="$3" LANG="$4" LC_ALL="$4" make --no-print-directory dist >"$1.log" 2>&1) ||
    { tail -n 30 "$1.log" >&2; echo "check-reproducible-dist: make dist failed in $1" >&2; exit 1; }
}

if [ -n "$against_tree" ]; then
  first=$src
else
  clone "$first"
fi
clone "$second"
[ -n "$against_tree" ] || build "$first" 022 UTC C.UTF-8
build "$second" 077 Pacific/Kiritimati C
[ -f "$first/dist/SHA256SUMS" ] || { echo "no dist/ in $first: run make dist there" >&2; exit 1; }

status=0
for f in $(cd "$first/dist" && find . -type f -printf '%P\n' | sort); do
  if cmp -s "$first/dist/$f" "$second/dist/$f"; then
    echo "identical  $(sha256sum "$first/dist/$f" | cut -c1-64)  $f"
  else
    echo "DIFFERENT  $f"
    status=1
    case $f in
      *.zip)
        # Which members differ: the packing, or a file packed.
        mkdir -p "$base/unz1" "$base/unz2"
        unzip -q -o -d "$base/unz1" "$first/dist/$f"
        unzip -q -o -d "$base/unz2" "$second/dist/$f"
        diff -r "$base/unz1" "$base/unz2" || true
        diff <(unzip -Zv "$first/dist/$f" | grep -v '^ *file system or operating system') \
          <(unzip -Zv "$second/dist/$f" | grep -v '^ *file system or operating system') | head -n 20 || true
        ;;
      *.msi)
        # Which tables or streams differ.
        msidump -t -s -d "$base/msi1" "$first/dist/$f" >/dev/null
        msidump -t -s -d "$base/msi2" "$second/dist/$f" >/dev/null
        diff -r "$base/msi1" "$base/msi2" | head -n 20 || true
        ;;
      *.deb)
        diff <(dpkg-deb -c "$first/dist/$f") <(dpkg-deb -c "$second/dist/$f") || true
        mkdir -p "$base/deb1" "$base/deb2"
        dpkg-deb -x "$first/dist/$f" "$base/deb1"
        dpkg-deb -x "$second/dist/$f" "$base/deb2"
        diff -r "$base/deb1" "$base/deb2" || true
        ;;
    esac
  fi
done
[ "$(cd "$first/dist" && find . | sort)" = "$(cd "$second/dist" && find . | sort)" ] ||
  { echo "the file lists differ"; status=1; }
[ -n "$keep" ] && echo "clones kept in $base"
if [ "$status" = 0 ]; then
  echo "check-reproducible-dist: the two builds of $commit are identical"
fi
exit "$status"
