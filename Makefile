# The two commands a newcomer needs: `make run` and `make test`.
BUILD_DIR ?= build
BUILD_TYPE ?= Debug
DATA_DIR ?= $(CURDIR)/data
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test sanitize bench clean

deps:
	./scripts/install-deps

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE); fi

build: configure
	ninja -C $(BUILD_DIR) -j $(JOBS)

run: build
	mkdir -p $(DATA_DIR)
	KIV_DATA=$(DATA_DIR) KIV_ADDR=127.0.0.1:8080 $(BUILD_DIR)/kiv serve

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

# Every test again under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON -DKIV_BENCH=OFF
	ninja -C build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS) --timeout 900

# The benchmarks alone need wrk and nginx, so `make test` never installs them.
bench: deps
	./scripts/install-bench-deps
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
	ninja -C build-release -j $(JOBS)
	for b in build-release/bench/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD_DIR) build-asan build-release
