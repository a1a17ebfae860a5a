# Thin wrapper over CMake. `make run` starts the daemon, `make test` builds
# with the sanitizers and runs every test.
# Compile jobs: one a core, but no more than one for each 2 GiB of the
# memory available when make starts (a sanitized unit of the tests takes
# up to 3.4 GB of compiler memory, most take 1 to 2), and at least one.
# `JOBS=n` overrides.
ifeq ($(origin JOBS),undefined)
JOBS := $(shell cores=$$(nproc); \
  mem=$$(awk '/^MemAvailable:/ { print int($$2 / 2097152) }' /proc/meminfo 2>/dev/null); \
  jobs=$$(( $${mem:-$$cores} < cores ? $${mem:-$$cores} : cores )); \
  echo $$(( jobs > 0 ? jobs : 1 )))
endif
# Many test entries spend much of their time waiting on child processes,
# sockets and the daemons they start, so twice as many entries as compile
# jobs keep the cores busy (the suite is written to pass under such load).
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
# `make run HOME_DIR=/tmp/x` serves from that data directory instead of
# ~/.tavrin (or $TAVRIN_HOME).
HOME_DIR ?=
GEN := -G Ninja

.PHONY: deps run build-release test build-debug bench clean

deps:
	@./scripts/install-deps

build-release: deps
	cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF
	cmake --build build/release --target tavrin -j $(JOBS)

run: build-release
	./build/release/tavrin $(if $(HOME_DIR),--home '$(HOME_DIR)' )serve

# Line tables only: sanitizer reports keep their file and line, and the
# build stays a fraction of the size of full debug information. -Og
# compiles the sanitized units faster than no optimisation at all (the
# instrumented template and coroutine code it folds is never generated)
# and runs the tests faster, while keeping the code as written.
build-debug: deps
	cmake -S . -B build/debug $(GEN) -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_SANITIZE=ON "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -Og"
	cmake --build build/debug -j $(JOBS)

test: build-debug
	cd build/debug && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(TEST_JOBS)

bench:
	@./scripts/install-deps --bench
	cmake -S . -B build/bench $(GEN) -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF -DTAVRIN_BUILD_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	@for b in build/bench/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build

# The whole tree, tests included, compiled with clang instead of g++ and
# without the sanitizers: a second compiler refuses what the first lets by.
.PHONY: build-clang test-clang
build-clang: deps
	@./scripts/install-deps --fuzz
	cmake -S . -B build/clang $(GEN) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -O1"
	cmake --build build/clang -j $(JOBS)

test-clang: build-clang
	cd build/clang && ctest --output-on-failure -j $(TEST_JOBS)

# The fuzz targets of fuzz/, built with clang, libFuzzer and both
# sanitizers in a build of their own, each run for FUZZ_SECONDS on its
# seeds (FUZZ_JOBS at a time); a crash or a broken property fails the run
# and leaves its input in build/fuzz/artifacts.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 3
.PHONY: fuzz build-fuzz
build-fuzz: deps
	@./scripts/install-deps --fuzz
	cmake -S . -B build/fuzz $(GEN) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -O1" -DTAVRIN_FUZZ=ON -DTAVRIN_BUILD_TESTS=OFF
	cmake --build build/fuzz --target fuzz_all -j $(JOBS)

fuzz: build-fuzz
	./scripts/run-fuzz build/fuzz $(FUZZ_SECONDS) $(FUZZ_JOBS)
