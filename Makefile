# The two everyday commands: `make demo` runs the quote board on the built-in simulated market,
# `make test` builds everything with warnings as errors and runs the tests.
JOBS ?= $(shell nproc)
# Tests spend most of their time waiting on a server or a condition: three times as many run at
# once as there are threads to build with (on two cores, the plain tests take 132 s at six at
# once against 181 s at four; the sanitizer runs, busier, 185 s against 201 and 174 against 187).
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 3 )))

.PHONY: all demo demo-net test deps asan tsan clang release shared package bench fuzz soak format format-check tidy clean python

all: test

deps:
	@scripts/install-deps.sh

test: deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)
	ctest --preset dev -j $(TEST_JOBS)

demo: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target quoteboard
	./build/release/apps/quoteboard/quoteboard $(ARGS)

# The same board on the network platform: a local nats-server, the feed and the board, all
# stopped when the board quits.
demo-net: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target quoteboard norvane-feed
	scripts/demo-net.sh $(ARGS)

# The Python module into build/python: PYTHONPATH=build/python /usr/bin/python3 -c "import norvane"
python: deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS) --target python

asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(TEST_JOBS)

tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(TEST_JOBS)

clang: deps
	cmake --preset clang
	cmake --build --preset clang -j $(JOBS)
	ctest --preset clang -j $(TEST_JOBS)

release: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

# The library alone as a shared library: only the public interface exported, a versioned SONAME,
# and a host built against the installed package with CMake and with pkg-config.
shared: deps
	cmake --preset shared
	cmake --build --preset shared -j $(JOBS)
	scripts/check-exports.sh build/shared/src/libnorvane_datastreaming.so
	cmake -DBUILD_DIR=$(CURDIR)/build/shared -DSOURCE_DIR=$(CURDIR) -DBUILD_TYPE=Release \
	  -DCXX_COMPILER=$$(command -v c++) -P tests/package/CheckPackage.cmake

# Debian packages (runtime libraries, development files, tools) into build/package, then their
# check: lintian, and a host built and run against them installed.
package: deps
	cmake --preset package
	cmake --build --preset package -j $(JOBS)
	rm -f build/package/*.deb
	cd build/package && cpack
	scripts/check-debian-packages.sh build/package

# Each fuzz target for FUZZ_SECONDS, from the seed corpus in fuzz/corpus.
FUZZ_SECONDS ?= 60
fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	scripts/run-fuzzers.sh $(FUZZ_SECONDS)

# The soak for SOAK_SECONDS on the release build.
SOAK_SECONDS ?= 60
SOAK_PRESET ?= release
soak: deps
	cmake --preset $(SOAK_PRESET)
	cmake --build --preset $(SOAK_PRESET) -j $(JOBS) --target soak
	./build/$(SOAK_PRESET)/apps/soak/soak --duration $(SOAK_SECONDS)

bench: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	./build/release/bench/norvane_bench
	@if [ -d build/release/python/norvane ]; then \
	  PYTHONPATH=build/release/python /usr/bin/python3 bench/python_dispatch.py; fi

format:
	git ls-files '*.h' '*.cpp' | xargs clang-format -i

format-check: deps
	git ls-files '*.h' '*.cpp' | xargs clang-format --dry-run -Werror

tidy: deps
	cmake --preset dev
	git ls-files 'src/*.cpp' 'platforms/*.cpp' 'bindings/*.cpp' | xargs clang-tidy -p build/dev --quiet --extra-arg=-Wno-unknown-warning-option

clean:
	rm -rf build
