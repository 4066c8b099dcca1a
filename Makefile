# The two commands of the README: `make test` and `make run`.
BUILD_DIR   ?= build
BENCH_DIR   ?= build-bench
ASAN_DIR    ?= build-asan
STATE_DIR   ?= $(CURDIR)/var
JOBS        ?= $(shell nproc)

.PHONY: deps configure build test run bench asan clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DQV_BUILD_TESTS=ON >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

run: build
	$(BUILD_DIR)/quintovale/quintovale -v

bench: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS) --target benchmarks
	@for b in $(BENCH_DIR)/bench/*_bench; do echo "== $$b"; $$b; done

# The whole suite under AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer, in a build directory of its own. Not part of
# `make test`; run it before closing a change to the library.
SANITIZER_ENV = \
                LSAN_OPTIONS=suppressions=$(CURDIR)/.sanitizers/lsan.supp:print_suppressions=0 \
                UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

asan: deps
	@cmake -S . -B $(ASAN_DIR) -G Ninja -DQV_BUILD_TESTS=ON -DQV_SANITIZE_ADDRESS=ON >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR) $(BENCH_DIR) $(ASAN_DIR)
