# The two commands of the README. Both install what is missing (Debian
# packages), configure and build first.
#   make test   builds and runs every test (unit, emulator, end-to-end)
#   make demo   runs a full deploy against the local emulator

PRESET ?= dev
BUILD  := build/$(PRESET)

.PHONY: all deps configure build test test-asan demo bench clean

all: build

deps:
	@scripts/install-deps.sh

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
	@$(MAKE) --no-print-directory build PRESET=release
	@bench/run-all.sh build/release

clean:
	rm -rf build
