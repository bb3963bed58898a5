# Shortcuts over CMake and CTest. `make` builds tarnix; `make check` builds and runs every test;
# `make demo` runs the agent on this machine against a local Device API (scripts/demo).
# `make windows` cross-builds the Windows programs and tests (mingw-w64, static) in build-windows;
# `make windows-test` runs those tests under Wine (scripts/windows-test).
BUILD ?= build
BUILD_WINDOWS ?= build-windows
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all tarnix configure check test bench demo demo-stop format clean windows windows-test

all: tarnix

configure:
	cmake -S . -B $(BUILD) -G Ninja -DTARNIX_WERROR=ON -DTARNIX_BUILD_UNIT_TESTS=ON $(CMAKE_FLAGS) >/dev/null

tarnix: configure
	cmake --build $(BUILD) --target tarnix -j $(JOBS)

# Every test, on a sanitizer build and on the normal build; see scripts/check.
check:
	BUILD=$(BUILD) JOBS=$(JOBS) CMAKE_FLAGS="$(CMAKE_FLAGS)" scripts/check

test: check

# Builds tarnix and tarnix-devapi, starts the local Device API, registers this computer and starts
# the node; `make demo-stop` (or scripts/demo stop) ends both.
demo: configure
	BUILD=$(BUILD) JOBS=$(JOBS) scripts/demo

demo-stop:
	BUILD=$(BUILD) scripts/demo stop

windows:
	cmake -S . -B $(BUILD_WINDOWS) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DTARNIX_WERROR=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD_WINDOWS) -j $(JOBS)

windows-test: windows
	BUILD_WINDOWS=$(BUILD_WINDOWS) JOBS=$(JOBS) scripts/windows-test

bench: configure
	cmake --build $(BUILD) -j $(JOBS)
	bench/run

format:
	find src tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) build-*
