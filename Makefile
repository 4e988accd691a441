# Thin driver over CMake presets. `make demo` and `make test` are the quick start.
CMAKE_ARGS ?=
JOBS ?= $(shell nproc)

.PHONY: all deps build test sanitize demo bench format format-check locale-check clean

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

demo: build
	@scripts/demo

bench: build
	@for b in build/bin/*_bench; do echo "== $$b"; $$b; done

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check:
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

# Switching the process locale races with every thread that formats or converts text, so
# only a program's start-up (its main.cpp) may do it.
locale-check:
	@if git grep -nE '\bsetlocale[[:space:]]*\(' -- foundation message link session apps tools \
	    ':(exclude)*main.cpp'; then \
	  echo "setlocale outside a program's main.cpp (see above)" >&2; exit 1; fi

clean:
	rm -rf build build-sanitize
