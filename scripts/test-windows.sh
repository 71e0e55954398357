#!/usr/bin/env bash
# Runs the Windows tests under Wine: the unit tests that build for Windows
# and the kmr.exe scenarios against the emulator of the Linux build (built
# here when missing). The wineserver that the run keeps warm is stopped on
# every way out.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh build test
cmake --preset dev >/dev/null
cmake --build build/dev -j2 --target kelmora-emulator

trap 'scripts/wine.sh --stop >/dev/null 2>&1 || true' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# The prefix is made (10 s or more) and the server started before CTest
# lists the tests of each executable under Wine.
scripts/wine.sh --warm
ctest --preset windows
