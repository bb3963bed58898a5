# Shortcuts over CMake and CTest. `make` builds tarnix; `make check` builds and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all tarnix configure check test bench format clean

all: tarnix

configure:
	cmake -S . -B $(BUILD) -G Ninja -DTARNIX_WERROR=ON $(CMAKE_FLAGS) >/dev/null

tarnix: configure
	cmake --build $(BUILD) --target tarnix -j $(JOBS)

# Every test, on a sanitizer build and on the normal build; see scripts/check.
check:
	BUILD=$(BUILD) JOBS=$(JOBS) CMAKE_FLAGS="$(CMAKE_FLAGS)" scripts/check

test: check

bench: configure
	cmake --build $(BUILD) -j $(JOBS)
	bench/run

format:
	find src tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) build-*
