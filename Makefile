# Two entry points: `make demo` renders the demo voice, `make test` builds and runs every test.
# `make check` runs the house checks (tools/check: format, clang-tidy, pyflakes, shellcheck, float
# flags) on a configured, not necessarily built, tree.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build check demo test bench clean web web-test web-serve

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

# The WebAssembly build, its tests and the playground (web/README.md); not part of `make test`.
# Debian's Emscripten finds its JavaScript tools (acorn) only through NODE_PATH.
WEB_BUILD ?= $(BUILD)/web
export NODE_PATH ?= /usr/share/nodejs

web: deps
	emcmake cmake -S web -B $(WEB_BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(WEB_BUILD) -j $(JOBS)
	node web/tools/stage.mjs $(WEB_BUILD)

web-test: web build
	cmake -S web -B $(BUILD)/web-host -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD)/web-host -j $(JOBS)
	web/tests/run.sh $(BUILD)

WEB_PORT ?= 8000
web-serve: web
	@echo "the playground: http://127.0.0.1:$(WEB_PORT)/ (Ctrl-C stops it)"
	python3 -m http.server $(WEB_PORT) --bind 127.0.0.1 --directory $(WEB_BUILD)

clean:
	rm -rf $(BUILD)
