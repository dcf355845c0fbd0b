# The two entry points: `make run` starts the program, `make test` runs every test.
# Both install what they need first, so a fresh Debian 12 machine needs nothing else.

JOBS ?= $(shell nproc)
RUN_DIR := build/release
TEST_DIR := build/test
TSAN_DIR := build/tsan
# The ThreadSanitizer build (the threaded packages' tests, listed in
# VIZA_TSAN_TESTS in CMakeLists.txt) runs beside the ASan+UBSan one; on fewer
# than 4 cores it is left out so that a cold `make test` stays within time.
TSAN ?= $(shell [ "$$(nproc)" -ge 4 ] && echo on || echo off)
# The test trees are compiled by clang 16 at -O0 with line tables only
# (-g1): enough for every stack trace a sanitizer or a crash prints. Measured
# on the heaviest units, clang -O0 compiles 2.4 to 3.7 times faster than GCC
# at -Og (GCC's own -O0 is no faster), and code generation, not parsing, is
# most of each unit's cost. `make run` stays on GCC.
TEST_CC := clang-16
TEST_CXX := clang++-16
SAN_FLAGS := -O0 -g1
# Benchmarks are timed in a Release tree of their own (-DVIZA_BENCH=ON); the
# test tree compiles them only so they keep building, and on fewer than 4
# cores leaves them out (an eighth of a cold build), like the TSan build.
BENCH ?= $(shell [ "$$(nproc)" -ge 4 ] && echo ON || echo OFF)
# The ASan+UBSan test tree, shared by `make test`, `make crash-test` and
# `make fakecloud`.
# Both test trees compile in unity batches (VIZA_UNITY) over precompiled
# headers (VIZA_PCH): each cuts a cold build by a third or more.
TREE_CONFIG := -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="$(SAN_FLAGS)" -DCMAKE_C_FLAGS_DEBUG="$(SAN_FLAGS)" \
  -DCMAKE_C_COMPILER=$(TEST_CC) -DCMAKE_CXX_COMPILER=$(TEST_CXX) -DVIZA_UNITY=ON -DVIZA_PCH=ON
TEST_CONFIG := $(TREE_CONFIG) -DVIZA_SANITIZE=ON -DVIZA_BENCH=$(BENCH)
# The share of the cache between checkouts: paths are taken relative to the
# build folder, so another clone of the tree finds the same entries.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
# A precompiled header is hashed by its content, not its time stamps, so a
# unit that loads it is found in the cache from another clone too.
export CCACHE_SLOPPINESS ?= pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: run test deps check-format build-run build-test build-tsan clean crash-test fuzz fakecloud

deps:
	scripts/install-deps

build-run: deps
	cmake -S . -B $(RUN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIZA_TESTS=OFF -DVIZA_BENCH=OFF
	cmake --build $(RUN_DIR) -j $(JOBS) --target brisko-viza

# Without a display there is no window to open, so the program runs as a
# headless service instead.
HEADLESS := $(if $(or $(DISPLAY),$(WAYLAND_DISPLAY)),,-headless)

run: build-run
	$(RUN_DIR)/cmd/brisko-viza/brisko-viza $(HEADLESS) $(ARGS)

build-test: deps
	cmake -S . -B $(TEST_DIR) -G Ninja $(TEST_CONFIG)
	scripts/timed-build $(TEST_DIR) cmake --build $(TEST_DIR) -j $(JOBS)

build-tsan: deps
ifeq ($(TSAN),on)
	cmake -S . -B $(TSAN_DIR) -G Ninja $(TREE_CONFIG) -DVIZA_TSAN=ON -DVIZA_BENCH=OFF
	scripts/timed-build $(TSAN_DIR) cmake --build $(TSAN_DIR) -j $(JOBS) --target tsan-tests
else
	@echo "ThreadSanitizer build left out: $$(nproc) cores, it needs 4 (TSAN=on forces it)"
endif

# The report at the end says what the run cost, so a slower build is seen.
TEST_START := $(shell date +%s)

# Every C++ file as .clang-format says, checked before anything is built.
check-format: deps
	scripts/check-format

test: check-format build-test build-tsan
	scripts/run-tests $(TEST_DIR)
ifeq ($(TSAN),on)
	scripts/run-tests $(TSAN_DIR)
endif
	@scripts/build-report $(TEST_START) $(TEST_DIR) $(if $(filter on,$(TSAN)),$(TSAN_DIR))

# The fake cloud program with the demo store (test code, from the test
# tree), and the till's settings that point at it in $(DEMO_DIR)/viza.toml.
FAKECLOUD_LISTEN ?= 127.0.0.1:8787
DEMO_DIR := build/demo

fakecloud: deps
	cmake -S . -B $(TEST_DIR) -G Ninja $(TEST_CONFIG)
	cmake --build $(TEST_DIR) -j $(JOBS) --target viza-fakecloud
	mkdir -p $(DEMO_DIR)
	printf '[connect]\nbase_url = "http://%s"\n[auth]\nfirebase_api_key = "demo-web-key"\nidentity_toolkit_url = "http://%s"\nsecure_token_url = "http://%s/v1/token"\n' \
	  $(FAKECLOUD_LISTEN) $(FAKECLOUD_LISTEN) $(FAKECLOUD_LISTEN) > $(DEMO_DIR)/viza.toml
	$(TEST_DIR)/internal/testing/fakecloud/cmd/viza-fakecloud -listen $(FAKECLOUD_LISTEN) -seed demo \
	  -state $(DEMO_DIR)/fakecloud-state.json -request-log $(DEMO_DIR)/fakecloud-requests.jsonl $(ARGS)

# The long crash-consistency run of the print queues: CRASH_JOBS jobs and
# CRASH_KILLS kills per queue; CRASH_SEED repeats a run.
CRASH_JOBS ?= 1000
CRASH_KILLS ?= 40
CRASH_SEED ?=

crash-test: deps
	cmake -S . -B $(TEST_DIR) -G Ninja $(TEST_CONFIG)
	cmake --build $(TEST_DIR) -j $(JOBS) --target print_crash_test
	VIZA_CRASH_JOBS=$(CRASH_JOBS) VIZA_CRASH_KILLS=$(CRASH_KILLS) VIZA_CRASH_SEED=$(CRASH_SEED) \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  $(TEST_DIR)/internal/modules/print/crashtest/print_crash_test

# Each fuzz target (fuzz/<name>/) runs for FUZZ_SECONDS under libFuzzer with
# ASan and UBSan, starting from its tracked seeds (fuzz/<name>/seeds, which
# `make test` replays); inputs that reach code the seeds do not are merged
# into fuzz/<name>/corpus.local, which git ignores. FUZZ_TARGETS picks some;
# FUZZ_PARALLEL runs that many at once.
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 180
FUZZ_TARGETS ?=
FUZZ_PARALLEL ?= 1
# Fuzzing runs the code millions of times: optimised, unlike the test trees.
FUZZ_FLAGS := -Og -g1

fuzz:
	scripts/install-deps fuzz
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="$(FUZZ_FLAGS)" \
	  -DCMAKE_C_COMPILER=$(TEST_CC) -DCMAKE_CXX_COMPILER=$(TEST_CXX) \
	  -DVIZA_FUZZ=ON -DVIZA_TESTS=OFF -DVIZA_BENCH=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz-targets
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_PARALLEL=$(FUZZ_PARALLEL) scripts/run-fuzz $(FUZZ_DIR) $(FUZZ_TARGETS)

clean:
	rm -rf build
