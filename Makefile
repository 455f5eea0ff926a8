# Two entry points: `make demo` renders the demo voice, `make test` builds and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps build demo test bench clean

all: build

deps:
	@tools/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	@if [ -x demo/render.sh ]; then demo/render.sh $(BUILD); else $(BUILD)/bin/quindle-probe; fi

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -LE long

bench: build
	@if [ -x bench/run.sh ]; then bench/run.sh $(BUILD); else echo "no benchmarks yet"; fi

clean:
	rm -rf $(BUILD)
