#!/usr/bin/env bash
# Installs what the Windows build needs, once: the mingw-w64 cross compiler and
# Wine (Debian packages, only those missing), then libcurl and GoogleTest built
# for x86_64-w64-mingw32 and cached under build/windows-deps/. Each piece is
# skipped when it is already there.
#
# libcurl comes from Debian's own source package (with Debian's patches),
# fetched through a private apt sources directory so that the system's apt
# sources stay untouched. It is built static, HTTP only, with Schannel for TLS
# and no CA file or directory of the build host baked in.
set -euo pipefail
cd "$(dirname "$0")/.."

deps="$PWD/build/windows-deps"
prefix="$deps/prefix"
toolchain="$PWD/cmake/mingw-w64-x86_64.cmake"

packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
  wine64 wine libgnutls30 dpkg-dev cmake ninja-build
  nlohmann-json3-dev libfmt-dev googletest
  wixl msitools faketime osslsigncode python3-yaml python3-jsonschema softhsm2 libengine-pkcs11-openssl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi
if [ ${#missing[@]} -ne 0 ]; then
  if [ ${#sudo[@]} -ne 0 ] && ! command -v sudo >/dev/null; then
    echo "install-windows-deps: need root or sudo to install: ${missing[*]}" >&2
    exit 1
  fi
  echo "install-windows-deps: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

mkdir -p "$deps"

# Debian's header-only libraries, reachable without -I/usr/include (which
# would mix glibc's headers into the cross build).
mkdir -p "$deps/include"
ln -sfn /usr/include/nlohmann "$deps/include/nlohmann"
ln -sfn /usr/include/fmt "$deps/include/fmt"

build_curl() {
  local src="$deps/curl-src" apt="$deps/apt"
  if [ ! -d "$src" ]; then
    # A deb-src entry for the system's own archive, in a sources directory of
    # our own; same archive and keyring as the system's.
    mkdir -p "$apt/sources.list.d" "$apt/lists/partial" "$apt/download"
    local suite uri
    suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
    # The Debian archive the system itself uses, where it names one.
    uri=$(grep -hoE '^URIs: *https?://[^ ]+/debian$' /etc/apt/sources.list.d/debian.sources 2>/dev/null |
      head -n1 | sed 's/^URIs: *//' || true)
    uri=${uri:-http://deb.debian.org/debian}
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $suite main" \
      >"$apt/sources.list.d/kmr-src.list"
    local opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$apt/sources.list.d"
      -o "Dir::State::Lists=$apt/lists")
    # apt's download user cannot write into our directory.
    [ "$(id -u)" -ne 0 ] || opts+=(-o "APT::Sandbox::User=root")
    apt-get "${opts[@]}" -qq update
    (cd "$apt/download" && apt-get "${opts[@]}" -qq source --download-only curl)
    rm -rf "$deps/curl-src.tmp"
    (cd "$apt/download" && dpkg-source -x --no-check ./curl_*.dsc "$deps/curl-src.tmp" >/dev/null)
    mv "$deps/curl-src.tmp" "$src"
  fi
  cmake -S "$src" -B "$deps/curl-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DHTTP_ONLY=ON \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=ON -DCURL_ZLIB=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none >/dev/null
  cmake --build "$deps/curl-build" -j2 >/dev/null
  cmake --install "$deps/curl-build" >/dev/null
}

build_gtest() {
  cmake -S /usr/src/googletest -B "$deps/gtest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$deps/gtest-build" -j2 >/dev/null
  cmake --install "$deps/gtest-build" >/dev/null
}

if [ ! -f "$prefix/lib/cmake/CURL/CURLConfig.cmake" ]; then
  echo "install-windows-deps: building libcurl for x86_64-w64-mingw32" >&2
  build_curl
fi
if [ ! -f "$prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
  echo "install-windows-deps: building GoogleTest for x86_64-w64-mingw32" >&2
  build_gtest
fi
