# TALIX OS entry points. `make run` and `make test` each run `setup` first,
# which installs only what is missing.
BUILD_DIR ?= build
SANITIZE ?= 0
JOBS ?= $(shell nproc)
# scripts/build-llama (run by setup) builds with as many jobs.
export TALIX_BUILD_JOBS := $(JOBS)
# `make fuzz`: its own build folder (clang 16), the seconds each target runs.
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 20
# `make test-tsan`: the memory command state's and the Velmarr runtime's tests
# under ThreadSanitizer, in their own build folder, building only what they
# need.
TSAN_DIR ?= build-tsan
TSAN_TARGETS := memory_commands_test memory_views_crash_helper memory_identity_test \
    velmarr_runtime_test velmarr_runtime_crash_helper

ifeq ($(SANITIZE),1)
BUILD_DIR := build-asan
CMAKE_EXTRA := -DTALIX_SANITIZE=ON
endif

export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
# Remember each header's hash by inode, so a hit does not hash the 100 MB
# precompiled header again for every source file (about 1 s to 0.06 s a hit).
export CCACHE_INODECACHE := 1

.PHONY: setup web configure build run test test-tsan bench fuzz fuzz-build clean

setup:
	@scripts/setup

web: setup
	@scripts/build-web

# The benchmark programs (some 60 programs, each linking most of the
# libraries statically, as the program does) are built only by `make bench`:
# `make run` and `make test` never run them.
BENCH ?= OFF
bench: BENCH := ON

configure: setup web
	@. build/setup.env && cmake -S . -B $(BUILD_DIR) -G Ninja -DTALIX_BUILD_BENCH=$(BENCH) \
	    -DTALIX_NODE_MODULES="$$TALIX_NODE_MODULES" \
	    -DTALIX_LLAMA_PREFIX="$$TALIX_LLAMA_PREFIX" \
	    -DTALIX_MCP_SERVERS="$${TALIX_MCP_SERVERS:-}" -DTALIX_CODEX_CLI="$${TALIX_CODEX_CLI:-}" \
	    -DTALIX_CLAUDE_CLI="$${TALIX_CLAUDE_CLI:-}" $(CMAKE_EXTRA) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) --parallel $(JOBS)

run: build
	$(BUILD_DIR)/src/talix-os

test: build
	@scripts/run-tests $(BUILD_DIR) $(JOBS)

test-tsan: setup web
	@. build/setup.env && cmake -S . -B $(TSAN_DIR) -G Ninja -DTALIX_SANITIZE=thread -DTALIX_BUILD_BENCH=OFF \
	    -DTALIX_NODE_MODULES="$$TALIX_NODE_MODULES" \
	    -DTALIX_LLAMA_PREFIX="$$TALIX_LLAMA_PREFIX" \
	    -DTALIX_MCP_SERVERS="$${TALIX_MCP_SERVERS:-}" >/dev/null
	@cmake --build $(TSAN_DIR) --parallel $(JOBS) --target $(TSAN_TARGETS)
	@scripts/run-tsan-tests $(TSAN_DIR) $(JOBS)

# The engine's benchmark also runs llama.cpp's llama-bench, which setup leaves
# out; it is added to the llama.cpp build here once.
bench: build
	@. build/setup.env && scripts/build-llama --bench "$$TALIX_NODE_MODULES" >/dev/null
	@scripts/run-benchmarks $(BUILD_DIR)

# The libFuzzer targets of tests/fuzz, built with clang 16 and sanitizers
# (installed by `scripts/setup --fuzz`): every committed seed replayed, then
# each target run for FUZZ_SECONDS, JOBS targets at once.
fuzz: fuzz-build
	@scripts/run-fuzz $(FUZZ_DIR) $(FUZZ_SECONDS) $(JOBS)

fuzz-build:
	@scripts/setup --fuzz
	@. build/setup.env && cmake -S . -B $(FUZZ_DIR) -G Ninja \
	    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DTALIX_BUILD_FUZZ=ON \
	    -DTALIX_NODE_MODULES="$$TALIX_NODE_MODULES" -DTALIX_LLAMA_PREFIX="$$TALIX_LLAMA_PREFIX" >/dev/null
	@cmake --build $(FUZZ_DIR) --target talix_fuzz --parallel $(JOBS)

clean:
	rm -rf build build-asan build-fuzz build-tsan
