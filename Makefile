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

# The sanitizer build is unoptimised with line tables only: optimising the Beast server under
# AddressSanitizer takes minutes per file, and the tests need no speed.
# The unit and component tests again under AddressSanitizer and UndefinedBehaviorSanitizer, then
# the whole suite on the normal build. The last line is CTest's count of passed and failed tests.
check: configure
	cmake -S . -B $(BUILD)-asan -G Ninja -DTARNIX_WERROR=ON -DTARNIX_SANITIZE=ON \
	  -DTARNIX_BUILD_BENCH=OFF -DTARNIX_BUILD_E2E=OFF -DCMAKE_BUILD_TYPE=Sanitize $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD)-asan -j $(JOBS)
	scripts/run-tests $(BUILD)-asan --output-on-failure -j $(JOBS) --timeout 300
	cmake --build $(BUILD) -j $(JOBS)
	scripts/run-tests $(BUILD) --output-on-failure -j $(JOBS) --timeout 300

test: check

bench: configure
	cmake --build $(BUILD) -j $(JOBS)
	bench/run

format:
	find src tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) build-*
