# velmora: `make test` builds everything and runs every test; `make demo` runs the
# main job against the stand-in server.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Ninja when it is installed: it keeps every core busy up to the last link.
GENERATOR ?= $(if $(shell command -v ninja 2>/dev/null),-G Ninja)
# ccache keys on paths relative to the checkout, so clones at other paths share hits.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
# The test binaries compile with a precompiled header, which ccache caches only so.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: all deps build test demo bench clean format

all: build

deps:
	@scripts/install-deps

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_TEST_SEAMS=ON $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	@scripts/demo $(BUILD)

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target benches
	@scripts/bench $(BUILD)

format:
	find src tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD)
