#!/usr/bin/env bash
# make dist: the release files, in dist/:
#   kmr_VERSION-REV_ARCH.deb           Debian package (dpkg-shlibdeps,
#                                      dpkg-gencontrol, dpkg-deb)
#   kmr-VERSION-windows-amd64.zip      kmr.exe, README.txt, kmr-completion.ps1
#   kmr-VERSION-windows-amd64.msi      the Windows Installer package of the
#                                      same files (scripts/msi.sh)
#   SHA256SUMS                         over these three
#   manifests/k/Kelmora/CLI/VERSION/   winget's manifests of the zip and MSI
#   kmr.json                           Scoop's manifest of the zip
# (scripts/pack-windows.sh and scripts/windows-manifests.py). With a
# signing key configured (scripts/sign-windows.sh), kmr.exe is signed before
# it is packed and the MSI after it is built.
#
# The output depends on the commit only: every time stamp is the commit's
# (SOURCE_DATE_EPOCH), paths of the build directory are mapped away
# (-ffile-prefix-map), archive members are sorted with fixed owners and
# modes, and nothing depends on the umask, the time zone or the locale.
# scripts/check-reproducible-dist.sh checks that two builds agree.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
umask 022
export LC_ALL=C TZ=UTC
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH

say() { echo "dist: $*" >&2; }
die() { say "$*"; exit 1; }

if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  say "warning: the work tree has changes; the files describe them, not commit $(git rev-parse --short HEAD)"
fi

# One version everywhere: CMake's, the package's changelog, the manual page.
version=$(sed -n 's/^project(kmr VERSION \([0-9][0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || die "no version in CMakeLists.txt"
deb_version=$(dpkg-parsechangelog -l packaging/debian/changelog -S Version)
[ "${deb_version%-*}" = "$version" ] ||
  die "packaging/debian/changelog is at $deb_version, CMakeLists.txt at $version"
grep -q "^\.TH KMR 1 .* \"kmr $version\"" docs/kmr.1 ||
  die "docs/kmr.1 does not name version $version on its .TH line"
arch=$(dpkg --print-architecture)

out=$src/dist
work=$src/build/dist-staging
rm -rf "$out" "$work"
mkdir -p "$out" "$work"

# --- kmr for Linux: release flags plus the hardening Debian uses, no debug
# information, stripped. The build identity is written afresh, so that its
# time is the commit's.
say "building kmr (release)"
rm -f build/dist/generated/build_identity.h
cmake --preset dist >/dev/null
cmake --build build/dist --target kmr -j2
strip --strip-unneeded --remove-section=.comment --remove-section=.note -o "$work/kmr" build/dist/kmr

# --- kmr.exe: the Windows build of `make windows`, its executable only. Its
# build identity too is written afresh: one left by `make windows` for the
# same commit carries the time of that build.
say "building kmr.exe"
scripts/install-windows-deps.sh
rm -f build/windows/generated/build_identity.h
cmake --preset windows >/dev/null
cmake --build build/windows --target kmr -j2

# Every file and directory of a tree gets the commit's time and fixed modes.
normalize() { # dir
  find "$1" -type d -exec chmod 0755 {} +
  find "$1" -type f -exec chmod 0644 {} +
  find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}

# --- The Debian package.
say "packing kmr_${deb_version}_$arch.deb"
pkg=$work/deb
root=$pkg/debian/kmr
mkdir -p "$pkg/debian" "$root/DEBIAN" "$root/usr/bin" \
  "$root/usr/share/man/man1" "$root/usr/share/doc/kmr" \
  "$root/usr/share/bash-completion/completions" \
  "$root/usr/share/zsh/vendor-completions" \
  "$root/usr/share/fish/vendor_completions.d"
cp packaging/debian/control packaging/debian/changelog packaging/debian/copyright "$pkg/debian/"
cp "$work/kmr" "$root/usr/bin/kmr"
gzip -9n <docs/kmr.1 >"$root/usr/share/man/man1/kmr.1.gz"
gzip -9n <README.md >"$root/usr/share/doc/kmr/README.md.gz"
gzip -9n <packaging/debian/changelog >"$root/usr/share/doc/kmr/changelog.Debian.gz"
cp packaging/debian/copyright "$root/usr/share/doc/kmr/copyright"
cp completions/kmr.bash "$root/usr/share/bash-completion/completions/kmr"
cp completions/_kmr "$root/usr/share/zsh/vendor-completions/_kmr"
cp completions/kmr.fish "$root/usr/share/fish/vendor_completions.d/kmr.fish"
normalize "$root"
chmod 0755 "$root/usr/bin/kmr"
(
  cd "$pkg"
  # Depends comes from the libraries the binary links, as Debian's
  # shlibs files name them.
  dpkg-shlibdeps -Tdebian/kmr.substvars debian/kmr/usr/bin/kmr
  dpkg-gencontrol -pkmr -Pdebian/kmr -Tdebian/kmr.substvars
  cd debian/kmr
  find usr -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums
)
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
touch -h -d "@$SOURCE_DATE_EPOCH" "$root/DEBIAN" "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
deb=kmr_${deb_version}_$arch.deb
# One compressor thread: xz's output may depend on how many it uses.
dpkg-deb --root-owner-group -Zxz --threads-max=1 --build "$root" "$out/$deb" >/dev/null

# --- The Windows files: the zip and the MSI, from the same kmr.exe (signed
# first when a signing key is configured), then the winget and Scoop
# manifests that describe them.
zip_name=kmr-$version-windows-amd64.zip
msi_name=kmr-$version-windows-amd64.msi
say "packing $zip_name and $msi_name"
scripts/pack-windows.sh build/windows/kmr.exe "$version" "$out"

(cd "$out" && sha256sum "$deb" "$zip_name" "$msi_name" >SHA256SUMS)
say "writing the winget and Scoop manifests"
scripts/windows-manifests.py write "$out" "$version"
rm -rf "$work"
say "done:"
(cd "$out" && ls -l "$deb" "$zip_name" "$msi_name" SHA256SUMS kmr.json && find manifests -type f) >&2
