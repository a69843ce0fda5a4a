# The two entry points of the README: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build run test test-sanitized fuzz-smoke format clean windows windows-configure test-windows windows-package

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

# Windows x86-64: cross-built with MinGW-w64 against libraries built from
# Debian's source packages (scripts/windows-deps), run under Wine.
WINDOWS_BUILD ?= build-windows

# A new library prefix (new package versions) must be found afresh, not
# through the paths an earlier configure cached.
windows-configure: deps
	@prefix="$$(scripts/windows-deps)" && \
	if [ -f $(WINDOWS_BUILD)/CMakeCache.txt ] && \
	  ! grep -qxF "VORN_WINDOWS_PREFIX:PATH=$$prefix" $(WINDOWS_BUILD)/CMakeCache.txt; then \
	  rm -f $(WINDOWS_BUILD)/CMakeCache.txt; fi && \
	cmake -S . -B $(WINDOWS_BUILD) \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DVORN_WINDOWS_PREFIX="$$prefix" \
	  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DVORN_WERROR=ON $(CMAKE_FLAGS) >/dev/null

windows: windows-configure
	@cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target vorn-client vorn-server vornctl

# The unit suites and the executables' own tests, under Wine.
test-windows: windows
	@cmake --build $(WINDOWS_BUILD) -j $(JOBS)
	VORN_TEST_RETRY=2 scripts/run-tests $(WINDOWS_BUILD); status=$$?; scripts/wine-run --stop; exit $$status

# The zip a Windows user downloads.
windows-package: windows
	scripts/windows-package $(WINDOWS_BUILD)

clean:
	rm -rf $(BUILD) $(WINDOWS_BUILD)
