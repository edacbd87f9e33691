# Set-up and build in one step: each target installs the Debian packages it needs.
# What the window and the simulator need to build and run:
RUN_PACKAGES := cmake ninja-build g++ make qt6-base-dev qt6-serialport-dev libqcustomplot-dev libgl-dev \
                libeigen3-dev libnlopt-cxx-dev rapidjson-dev fonts-dejavu-core
# ... and what the tests, the reference scripts and the package add.
PACKAGES := $(RUN_PACKAGES) python3-numpy python3-scipy desktop-file-utils appstream dpkg-dev file
SUDO := $(shell [ "$$(id -u)" -eq 0 ] || echo sudo)
JOBS ?= $(shell nproc)
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
# The window and the simulator as `make run` builds them, in a folder of their own: optimized,
# without debug information, and each library's files but the analysis compiled together. Ninja
# keeps both cores busy to the end, where make leaves one idle between libraries.
RUN_BUILD ?= build-run
RUN_CONFIG := -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
              -DCMAKE_UNITY_BUILD=ON -DBUILD_TESTING=OFF -DVELMOR_EXTRAS=OFF

.PHONY: deps build run run-build test test-sanitize bench fuzz soak package clean

deps:
	@missing=$$(for p in $(PACKAGES); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; \
	done); \
	if [ -n "$$missing" ]; then \
	    echo "Installing:" $$missing; \
	    $(SUDO) apt-get update && \
	    $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing; \
	fi

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS)

# Builds only the window and the simulator.
run-build:
	$(MAKE) deps PACKAGES="$(RUN_PACKAGES)"
	@# A folder configured for make before cannot switch generator in place.
	@if [ -f $(RUN_BUILD)/CMakeCache.txt ] && \
	    ! grep -qs '^CMAKE_GENERATOR:INTERNAL=Ninja$$' $(RUN_BUILD)/CMakeCache.txt; then \
	    rm -rf $(RUN_BUILD)/CMakeCache.txt $(RUN_BUILD)/CMakeFiles; fi
	cmake -S . -B $(RUN_BUILD) $(RUN_CONFIG)
	cmake --build $(RUN_BUILD) -j$(JOBS) --target velmor velmor-sim

# Without PORT: a demo against the simulated controller. With PORT=/dev/ttyUSB0: that port.
run: run-build
ifdef PORT
	./$(RUN_BUILD)/velmor $(PORT)
else
	tools/run-demo.sh $(RUN_BUILD)
endif

test: build
	cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j$(JOBS)

# The same suite under AddressSanitizer and UndefinedBehaviorSanitizer; any report fails.
test-sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVELMOR_SANITIZE=ON -DVELMOR_EXTRAS=OFF
	cmake --build $(SANITIZE_BUILD) -j$(JOBS)
	cd $(SANITIZE_BUILD) && QT_QPA_PLATFORM=offscreen \
	    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	    ctest --output-on-failure -j$(JOBS)

# The window on an X server of its own (Xvfb, clicks through XTEST) and offscreen, and cutecom
# on the same stream; several minutes. BENCH_ARGS: --runs N, --quick, --only TEXT, --no-x.
# Then the session file figures; SESSION_BENCH_ARGS: --skip-big (no 480 MB file), --appends N,
# --big-loads N (opens of the 480 MB file, each in a process of its own; 3).
bench:
	$(MAKE) deps PACKAGES="$(PACKAGES) xvfb libxtst-dev cutecom"
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS) --target velmor-bench velmor-session-bench velmor-suggest-bench
	./$(BUILD)/bench/velmor-bench $(BENCH_ARGS)
	./$(BUILD)/bench/velmor-session-bench $(SESSION_BENCH_ARGS)
	./$(BUILD)/bench/velmor-suggest-bench

# Ten minutes of polling at 5 ms and a step test every 10 s against the simulator (not in CI).
SOAK_SECONDS ?= 600
soak: build
	QT_QPA_PLATFORM=offscreen ./$(BUILD)/bench/velmor-soak ./$(BUILD)/velmor-sim $(SOAK_SECONDS)

# libFuzzer targets (clang), each for FUZZ_SECONDS.
FUZZ_SECONDS ?= 60
fuzz:
	$(MAKE) deps PACKAGES="$(PACKAGES) clang libclang-rt-14-dev"
	tests/fuzz/run.sh $(FUZZ_SECONDS)

# Debian package of the three programs, built with CPack.
package: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(RUN_BUILD) build-fuzz
