# The two commands of the README: `make test` and `make run`.
BUILD_DIR   ?= build
BENCH_DIR   ?= build-bench
ASAN_DIR    ?= build-asan
TSAN_DIR    ?= build-tsan
STATE_DIR   ?= $(CURDIR)/var
JOBS        ?= $(shell nproc)
# Most of the suite's time is spent waiting (servers starting, peers
# answering, deadlines), not computing: the tests' wall times add up to about
# six times their CPU time, so twice as many tests as cores run at once, and
# at least six: on two cores four left the processors mostly idle. The
# configuration weighs the heavy cases by it (qv_heavy_tests).
TEST_JOBS   ?= $(shell n=$$(( $(JOBS) * 2 )); [ $$n -ge 6 ] || n=6; echo $$n)

.PHONY: deps configure build test run install bench asan tsan clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DQV_BUILD_TESTS=ON -DQV_BUILD_BENCH=ON -DQV_TEST_JOBS=$(TEST_JOBS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(TEST_JOBS)

RUN_PORT    ?= 8443

# The service in the foreground on SQLite, state in ./var, HTTPS on
# 127.0.0.1:$(RUN_PORT), the local agent beside it with the Lua main script
# in ./var/lua (its journal there shows what the agent was asked), and the
# companion daemons the agent serves through its local service socket:
# qvpolicyd (sending limits), qvbackup (backups) and qvlogparse (mail
# statistics), and qvsam (the spam filter's milter, where Postfix is
# installed), each with its configuration in ./var and its output in
# ./var/log. The first start asks for the administrator's password (or takes
# QVINITPW); Ctrl-C, or the service ending, stops them all. Only what the
# service runs is built: the programs and the driver modules, not the test
# suite.
RUN_TARGETS ?= quintovale qvres db_sqlite db_mysql qvterm qvpolicyd qvbackup qvlogparse qvsam certwright.vevi

run: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target $(RUN_TARGETS)
	@sh quintovale/conf/dev-state.sh $(CURDIR) $(CURDIR)/$(BUILD_DIR) $(STATE_DIR) $(RUN_PORT)
	@QV_LUA_PATH=$(STATE_DIR)/lua sh quintovale/conf/run-dev.sh $(BUILD_DIR)/quintovale/quintovale \
	    $(STATE_DIR)/quintovale.conf $(STATE_DIR)/db/quintovale.db $(CURDIR)/$(BUILD_DIR)

# Programs, modules, Lua scripts, the browser application and the systemd
# units where the configuration's defaults look (/usr/sbin,
# /usr/lib/quintovale, /usr/share/quintovale, /lib/systemd/system), the
# configurations in /etc/quintovale unless they are there; under DESTDIR
# when it is set.
install: build
	cmake --install $(BUILD_DIR)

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

# The whole suite under ThreadSanitizer, in a build directory of its own: a
# race fails the test that shows it. Reports from inside the system's
# libraries that our code cannot avoid are suppressed, each entry with its
# reason, in .sanitizers/tsan.supp. Not part of `make test`.
TSAN_ENV = TSAN_OPTIONS=suppressions=$(CURDIR)/.sanitizers/tsan.supp:halt_on_error=1:second_deadlock_stack=1

tsan: deps
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DQV_BUILD_TESTS=ON -DQV_SANITIZE_THREAD=ON >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && $(TSAN_ENV) ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR) $(BENCH_DIR) $(ASAN_DIR) $(TSAN_DIR)
