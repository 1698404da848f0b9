# TALIX OS entry points. `make run` and `make test` each run `setup` first,
# which installs only what is missing.
BUILD_DIR ?= build
SANITIZE ?= 0
JOBS ?= $(shell nproc)

ifeq ($(SANITIZE),1)
BUILD_DIR := build-asan
CMAKE_EXTRA := -DTALIX_SANITIZE=ON
endif

export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: setup web configure build run test bench clean

setup:
	@scripts/setup

web: setup
	@scripts/build-web

configure: setup web
	@. build/setup.env && cmake -S . -B $(BUILD_DIR) -G Ninja \
	    -DTALIX_NODE_MODULES="$$TALIX_NODE_MODULES" \
	    -DTALIX_LLAMA_PREFIX="$$TALIX_LLAMA_PREFIX" $(CMAKE_EXTRA) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) --parallel $(JOBS)

run: build
	$(BUILD_DIR)/src/talix-os

test: build
	@scripts/run-tests $(BUILD_DIR) $(JOBS)

bench: build
	@scripts/run-benchmarks $(BUILD_DIR)

clean:
	rm -rf build build-asan
