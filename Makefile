# The two commands of the README: `make test` and `make run`.
BUILD_DIR   ?= build
BENCH_DIR   ?= build-bench
STATE_DIR   ?= $(CURDIR)/var
JOBS        ?= $(shell nproc)

.PHONY: deps configure build test run bench clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DQV_BUILD_TESTS=ON >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

RUN_PORT    ?= 8443

# The service in the foreground on SQLite, state in ./var, HTTPS on
# 127.0.0.1:$(RUN_PORT); the first start asks for the administrator's
# password (or takes QVINITPW); Ctrl-C stops it.
run: build
	@mkdir -p $(STATE_DIR)/run $(STATE_DIR)/log $(STATE_DIR)/db
	@sed -e 's|@STATE@|$(STATE_DIR)|g' -e 's|@PORT@|$(RUN_PORT)|g' \
	    -e 's|@LIBDIR@|$(CURDIR)/$(BUILD_DIR)/drivers|g' \
	    quintovale/conf/dev.conf.in > $(STATE_DIR)/quintovale.conf
	@sh quintovale/conf/run-dev.sh $(BUILD_DIR)/quintovale/quintovale $(STATE_DIR)/quintovale.conf \
	    $(STATE_DIR)/db/quintovale.db

bench: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS) --target benchmarks
	@for b in $(BENCH_DIR)/bench/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD_DIR) $(BENCH_DIR)
