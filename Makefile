# The two entry points of the README: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build run test test-sanitized fuzz-smoke format clean

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_WERROR=ON $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	scripts/run-demo $(BUILD)

test: build
	scripts/format --check
	scripts/run-tests $(BUILD)

# The suites once more under address and undefined-behaviour sanitizers, in
# the clang build the fuzz targets share.
test-sanitized: deps
	scripts/run-sanitized build-san

# Every fuzz target for a few seconds from its saved corpus.
fuzz-smoke: deps
	VORN_FUZZ_BUILD=build-san scripts/run-fuzz 10

# Applies .clang-format to every C++ file (make test checks it).
format: deps
	scripts/format

clean:
	rm -rf $(BUILD)
