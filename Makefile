# The front door: `make run` and `make test` set up everything they need.
BUILD      ?= build
FUZZ_BUILD ?= build-fuzz
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
FUZZ_RUNS  ?= 20000

CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps build test run bench fuzz asan format clean package package-check

all: build

deps:
	@scripts/setup-deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build fuzz
	dbus-run-session -- env QT_QPA_PLATFORM=offscreen \
	    ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

run: build
	scripts/run $(BUILD)

# The Debian packages, quilldeck-driver and quilldeck, in $(BUILD)/packages.
package: build
	cd $(BUILD) && cpack -G DEB

# The packages installed on a fresh Debian 12 (debootstrap) and removed again; needs root.
package-check: build
	scripts/package-check $(BUILD)

# The idle agent is measured over the full minute here (the test run takes a short window).
bench: build
	@for b in $(BUILD)/bench/*; do [ -f "$$b" ] && [ -x "$$b" ] || continue; QD_IDLE_SECONDS=60 "$$b" || exit 1; done

# The fuzz targets need clang's libFuzzer; they live in a build of their own and run
# for a bounded number of inputs so that they are exercised on every test run.
$(FUZZ_BUILD)/build.ninja: | deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -G Ninja \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQD_FUZZ=ON -DQD_BUILD_TESTS=OFF -DQD_BUILD_BENCH=OFF \
	    -DQD_FUZZ_RUNS=$(FUZZ_RUNS)

fuzz: deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target qd_fuzzers
	ctest --test-dir $(FUZZ_BUILD) --output-on-failure -j $(JOBS) -L fuzz

$(ASAN_BUILD)/build.ninja: | deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQD_SANITIZE=ON

asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	dbus-run-session -- env QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=1 \
	    LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp \
	    ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -LE bench

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(ASAN_BUILD)
