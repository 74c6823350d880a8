# The two commands a newcomer needs: `make run` and `make test`.
BUILD_DIR ?= build
BUILD_TYPE ?= Debug
DATA_DIR ?= $(CURDIR)/data
DIST_DIR ?= $(CURDIR)/dist
JOBS ?= $(shell nproc)
FUZZ_DIR ?= build-fuzz
# Seconds each fuzz target runs: briefly within `make test`, longer with `make fuzz`.
FUZZ_SECONDS ?= 60
FUZZ_TEST_SECONDS ?= 5

.PHONY: deps configure build run test crashtest sanitize fuzz-build fuzz bench dist clean

deps:
	./scripts/install-deps

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE); fi

build: configure
	ninja -C $(BUILD_DIR) -j $(JOBS)

# Serves the client downloads of `make dist` when they exist.
run: build
	mkdir -p $(DATA_DIR)
	KIV_DATA=$(DATA_DIR) KIV_ADDR=127.0.0.1:8080 \
	  KIV_DIST=$$( [ -f $(DIST_DIR)/SHA256SUMS ] && echo $(DIST_DIR) ) $(BUILD_DIR)/kiv serve

test: build fuzz-build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600
	cd $(FUZZ_DIR) && KIV_FUZZ_SECONDS=$(FUZZ_TEST_SECONDS) ctest --output-on-failure -j $(JOBS) --timeout 600

# The server killed at random moments many more times than `make test` does (CRASH_ROUNDS kills).
CRASH_ROUNDS ?= 50
crashtest: build
	KIV_CRASH_ROUNDS=$(CRASH_ROUNDS) $(BUILD_DIR)/tests/reliability_test --gtest_filter='CrashConsistency.*'

# Every test again under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON -DKIV_BENCH=OFF
	ninja -C build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS) --timeout 900

# The libFuzzer targets of fuzz/, built by clang under AddressSanitizer and UndefinedBehaviorSanitizer.
fuzz-build: deps
	@if [ ! -f $(FUZZ_DIR)/build.ninja ]; then \
	  cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DKIV_FUZZ=ON; fi
	ninja -C $(FUZZ_DIR) -j $(JOBS)

# Each fuzz target for FUZZ_SECONDS over its seeds; a crashing input lands in
# $(FUZZ_DIR)/fuzz-work/crashes and belongs in fuzz/corpus/<target> once fixed.
fuzz: fuzz-build
	cd $(FUZZ_DIR) && KIV_FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --output-on-failure -j $(JOBS) --timeout $$(( $(FUZZ_SECONDS) + 600 ))

# The benchmarks alone need wrk and nginx, so `make test` never installs them.
bench: deps
	./scripts/install-bench-deps
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
	ninja -C build-release -j $(JOBS)
	for b in build-release/bench/*_bench; do echo "== $$b"; $$b; done

# The client downloads (kiv-linux-amd64, kiv-linux-arm64) and their SHA256SUMS in $(DIST_DIR).
# The cross compiler and the arm64 libraries are heavy, so only this target installs them.
dist: deps
	./scripts/install-dist-deps
	JOBS=$(JOBS) ./scripts/build-dist $(DIST_DIR)

clean:
	rm -rf $(BUILD_DIR) $(FUZZ_DIR) build-asan build-release build-dist-*
