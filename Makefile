# Thin driver over CMake presets. `make demo` and `make test` are the quick start.
CMAKE_ARGS ?=
JOBS ?= $(shell nproc)
# Seconds each fuzz target runs for in `make fuzz`.
FUZZ_SECONDS ?= 20

.PHONY: all deps build test sanitize tsan fuzz demo bench format format-check locale-check clean

all: build

deps:
	@scripts/install-deps

build/build.ninja: deps
	cmake --preset default $(CMAKE_ARGS)

build: deps build/build.ninja
	cmake --build --preset default -j $(JOBS)

test: build
	ctest --preset default

sanitize: deps
	cmake --preset sanitize $(CMAKE_ARGS)
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize

# ThreadSanitizer over the suites that run threads, the simulator's, the links' and the
# field tree's readers: only their targets are built, and only tests named after them run.
TSAN_TARGETS ?= sim_test sim_http_test sim_serve_test link_sock_test link_http_test link_http_peers_test ovnetsim \
	fields_test
TSAN_TESTS ?= ^(Sim|LinkSock|LinkHttp|TreeLayout\.(FirstLookups|Readers))
# The asynchronous session: the session tables that run it beside the blocking one.
TSAN_TARGETS += session_test session_sim_test
TSAN_TESTS := $(TSAN_TESTS)|^Sessions/
tsan: deps
	cmake --preset tsan $(CMAKE_ARGS)
	cmake --build --preset tsan -j $(JOBS) --target $(TSAN_TARGETS)
	ctest --preset tsan -R '$(TSAN_TESTS)'

# Every fuzz target, built with clang into build-fuzz, run for FUZZ_SECONDS each.
fuzz: deps
	cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build-fuzz -j $(JOBS)
	scripts/fuzz build-fuzz $(FUZZ_SECONDS)

demo: build
	@scripts/demo

bench: build
	@for b in build/bin/*_bench; do echo "== $$b"; $$b; done
	@echo "== start-up of a whole ovnetcmd run against a minimal C client"; bench/startup.sh build

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check:
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
	scripts/check-pipelines

# Switching the process locale races with every thread that formats or converts text, so
# only a program's start-up (its main.cpp) may do it.
locale-check:
	@if git grep -nE '\bsetlocale[[:space:]]*\(' -- foundation message link session apps tools \
	    ':(exclude)*main.cpp'; then \
	  echo "setlocale outside a program's main.cpp (see above)" >&2; exit 1; fi

clean:
	rm -rf build build-sanitize build-tsan build-fuzz

# Debian packages into build/packages/ (ovnet-tools, libovnet-dev, ovnet-monitor with the monitor).
.PHONY: package
package: build
	cmake --build --preset default --target package
