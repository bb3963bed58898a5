# Shortcuts over CMake and CTest. `make` builds tarnix; `make check` builds and runs every test;
# `make demo` runs the agent on this machine against a local Device API (scripts/demo).
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all tarnix configure check test bench demo demo-stop format clean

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

bench: configure
	cmake --build $(BUILD) -j $(JOBS)
	bench/run

format:
	find src tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) build-*
