# The two set-up commands: `make run` builds and opens the application,
# `make test` builds and runs every test. Both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps web configure build test test-native test-web run run-fresh bench fuzz clean

deps:
	@bash scripts/install-deps

web: deps
	@if [ -f web/package.json ]; then cd web && npm run build; fi

configure:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: web configure
	cmake --build $(BUILD) -j $(JOBS)

test-native: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-web: web
	@if [ -f web/package.json ]; then cd web && npm test; fi

test: test-native test-web

# The application runs against the loopback stand-ins of tools/devstack,
# which start first and stop when the window closes. They keep their demo
# world in $XDG_STATE_HOME/norvelta-devstack/run (else ~/.local/state/...);
# run-fresh starts it from the seed again.
run: build
	node tools/devstack/devstack.mjs --profile run -- ./$(BUILD)/norvelta

run-fresh: build
	node tools/devstack/devstack.mjs --profile run --fresh -- ./$(BUILD)/norvelta

bench: deps web
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVELTA_BUILD_TESTS=OFF -DNORVELTA_BUILD_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	bash bench/run build-bench

# Runs every libFuzzer target for FUZZ_SECONDS each (see tools/fuzz/README.md).
FUZZ_SECONDS ?= 60
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash tools/fuzz/run

clean:
	rm -rf $(BUILD) build-bench build-asan build-tsan build-fuzz
