# The commands of the README. Each installs what it needs and is missing
# (Debian packages: scripts/install-deps.sh names them per step), configures
# and builds first.
#   make test          builds and runs every test (unit, emulator, end-to-end)
#   make demo          runs a full deploy against the local emulator
#   make windows       cross-builds build/windows/kmr.exe (mingw-w64)
#   make test-windows  runs the Windows tests under Wine
#   make dist          builds the release files into dist/: the Debian
#                      package, the Windows zip and MSI, SHA256SUMS, the
#                      winget and Scoop manifests (signed when a key is
#                      configured: scripts/sign-windows.sh)
#   make check-dist    checks them: lintian, an install, the manual page,
#                      bash completion, the MSI, the manifests against their
#                      schemas, the signatures

PRESET ?= dev
BUILD  := build/$(PRESET)
# The steps of scripts/install-deps.sh whose packages a target needs; a
# target's own value reaches the deps it depends on.
DEPS   ?= build
test: DEPS = build test
dist check-dist: DEPS = build release

.PHONY: all deps configure build test test-asan demo bench windows test-windows dist check-dist clean

all: build

deps:
	@scripts/install-deps.sh $(DEPS)

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build $(BUILD) -j2

test: build
	@ctest --preset $(PRESET)

test-asan:
	@$(MAKE) --no-print-directory test PRESET=asan

demo:
	@$(MAKE) --no-print-directory build PRESET=release
	@scripts/demo.sh build/release

bench:
	@$(MAKE) --no-print-directory build PRESET=release DEPS="build bench"
	@bench/run-all.sh build/release

windows:
	@scripts/install-windows-deps.sh
	@cmake --preset windows >/dev/null
	@cmake --build build/windows -j2

test-windows: windows
	@scripts/test-windows.sh

dist: deps
	@scripts/dist.sh

check-dist: deps
	@scripts/check-dist.sh

clean:
	rm -rf build dist
