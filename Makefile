# Thin driver over CMake presets. `make demo` and `make test` are the quick start.
CMAKE_ARGS ?=
JOBS ?= $(shell nproc)

.PHONY: all deps build test sanitize demo bench format format-check clean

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

clean:
	rm -rf build build-sanitize

# Debian packages into build/packages/ (ovnet-tools, libovnet-dev, ovnet-monitor with the monitor).
.PHONY: package
package: build
	cmake --build --preset default --target package
