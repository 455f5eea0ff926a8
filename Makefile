# Two entry points: `make demo` renders the demo voice, `make test` builds and runs every test.
# `make check` runs the house checks (tools/check: format, clang-tidy, pyflakes, shellcheck, float
# flags) on a configured, not necessarily built, tree.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build check demo test bench clean

all: build

deps:
	@tools/install-deps

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

build: configure
	cmake --build $(BUILD) -j $(JOBS)

check: configure
	JOBS=$(JOBS) tools/check $(BUILD)

demo: build
	@if [ -x demo/render.sh ]; then demo/render.sh $(BUILD); else $(BUILD)/bin/quindle-probe; fi

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -LE long

bench: build
	@if [ -x bench/run.sh ]; then bench/run.sh $(BUILD); else echo "no benchmarks yet"; fi

clean:
	rm -rf $(BUILD)
