#!/usr/bin/env bash
# Installs the Debian packages that the named steps need, only those
# missing. Runs as root, or through sudo when not root.
#
#   scripts/install-deps.sh build     compilers, CMake, the libraries, GoogleTest
#   scripts/install-deps.sh test      build, and the tools and servers the tests run
#   scripts/install-deps.sh bench     build, and hyperfine
#   scripts/install-deps.sh fuzz      build, and clang 16 with its runtimes
#   scripts/install-deps.sh release   build, and what make dist and check-dist use
#   scripts/install-deps.sh           all of them (CI)
#
# nginx and squid come with `test` only, and are never left running or
# enabled as system services: the tests start their own, unprivileged, on
# free ports.
set -euo pipefail

declare -A group
group[build]="build-essential cmake ninja-build pkg-config git libcurl4-openssl-dev libssl-dev openssl curl nlohmann-json3-dev libfmt-dev libcpp-httplib-dev zlib1g-dev libgtest-dev libgmock-dev python3"
group[test]="clang-format faketime strace nginx squid man-db mandoc bash-completion zsh fish"
group[bench]="hyperfine libbenchmark-dev"
group[fuzz]="clang libclang-rt-14-dev clang-16 libclang-rt-16-dev"
group[release]="dpkg-dev lintian zip unzip man-db mandoc bash-completion zsh fish"
# Packages that start a system service when installed.
services=(nginx squid)

wanted=("$@")
[ ${#wanted[@]} -gt 0 ] || wanted=(build test bench fuzz release)
packages=()
for name in build "${wanted[@]}"; do
  [ -n "${group[$name]+set}" ] || {
    echo "install-deps: unknown step '$name' (build, test, bench, fuzz, release)" >&2
    exit 2
  }
  read -r -a listed <<<"${group[$name]}"
  packages+=("${listed[@]}")
done

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi

# A policy that forbids starting services while packages are installed
# (invoke-rc.d asks /usr/sbin/policy-rc.d), so that installing nginx does not
# start a server on port 80 nor fail when that port is taken. An existing
# policy is left as it is.
policy=/usr/sbin/policy-rc.d
own_policy=""
restore_policy() {
  if [ -n "$own_policy" ]; then
    "${sudo[@]}" rm -f "$policy"
  fi
}
trap restore_policy EXIT
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
  "${sudo[@]}" chmod 0755 "$policy"
  own_policy=1
fi

echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

# Installing enables the services to start at boot all the same: disabled,
# and stopped should one run.
for service in "${services[@]}"; do
  printf '%s\n' "${missing[@]}" | grep -qx "$service" || continue
  if command -v systemctl >/dev/null; then
    "${sudo[@]}" systemctl disable "$service" >/dev/null 2>&1 || true
    if [ -d /run/systemd/system ]; then
      "${sudo[@]}" systemctl stop "$service" >/dev/null 2>&1 || true
    fi
  elif command -v update-rc.d >/dev/null; then
    "${sudo[@]}" update-rc.d "$service" disable >/dev/null 2>&1 || true
    "${sudo[@]}" invoke-rc.d --force "$service" stop >/dev/null 2>&1 || true
  fi
done
