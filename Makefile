# The two set-up commands: `make run` builds and opens the application,
# `make test` builds and runs every test. Both install what is missing first.
BUILD ?= build
# `make test` builds its own folder: clang 16 with AddressSanitizer and
# UndefinedBehaviorSanitizer (and the fuzz targets' coverage hooks, so the
# same folder also holds the libFuzzer targets), light debug information.
# Every suite runs under the sanitizers; `make run` keeps the plain g++ build.
# The compilers and flags of every build folder are the configure presets of
# CMakePresets.json (`default` for make run, `asan` for make test, `bench`
# for make bench); CMAKE_FLAGS adds options to each, e.g. a compiler launcher:
#   make test CMAKE_FLAGS="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
TEST_BUILD ?= build-test
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps web configure build app configure-test build-test test test-native test-web lint run run-fresh bench fuzz clean

deps:
	@bash scripts/install-deps

# The interface, built again only when something it is built from changed
# (scripts/build-web).
web: deps
	@if [ -f web/package.json ]; then bash scripts/build-web; fi

configure:
	cmake --preset default -B $(BUILD) $(CMAKE_FLAGS)

build: web configure
	cmake --build $(BUILD) -j $(JOBS)

# What make run needs: the interface and the application, none of the test
# programs.
app: web configure
	cmake --build $(BUILD) -j $(JOBS) --target norvelta

configure-test:
	cmake --preset asan -B $(TEST_BUILD) $(CMAKE_FLAGS)

build-test: web configure-test
	cmake --build $(TEST_BUILD) -j $(JOBS)

test-native: build-test
	cd $(TEST_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

test-web: web
	@if [ -f web/package.json ]; then cd web && npm test; fi

test: test-native test-web

# The checks that keep the code in shape: ESLint and Prettier over web/ and
# tools/devstack/ (web's `npm run lint`), clang-format over every C++ file we
# wrote, and clang-tidy over src/ with the compile commands of make test's
# folder (configured here if needed; nothing is compiled). Every check runs
# and the target fails at the end if any of them found something.
CLANG_FORMAT ?= clang-format-16
RUN_CLANG_TIDY ?= run-clang-tidy-16
lint: deps configure-test
	@status=0; \
	echo "=== lint: eslint and prettier (web/, tools/devstack/)"; \
	(cd web && npm run --silent lint) || status=1; \
	echo "=== lint: clang-format"; \
	git ls-files --cached --others --exclude-standard -z -- '*.cpp' '*.h' | \
	  xargs -0 $(CLANG_FORMAT) --dry-run -Werror || status=1; \
	echo "=== lint: clang-tidy (src/)"; \
	$(RUN_CLANG_TIDY) -quiet -p $(TEST_BUILD) -j $(JOBS) -clang-tidy-binary clang-tidy-16 '$(CURDIR)/src/' || status=1; \
	exit $$status

# The application runs against the loopback stand-ins of tools/devstack,
# which start first and stop when the window closes. They keep their demo
# world in $XDG_STATE_HOME/norvelta-devstack/run (else ~/.local/state/...);
# run-fresh starts it from the seed again.
run: app
	node tools/devstack/devstack.mjs --profile run -- ./$(BUILD)/norvelta

run-fresh: app
	node tools/devstack/devstack.mjs --profile run --fresh -- ./$(BUILD)/norvelta

bench: deps web
	cmake --preset bench $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS)
	bash bench/run build-bench

# Runs every libFuzzer target for FUZZ_SECONDS each (see tools/fuzz/README.md).
FUZZ_SECONDS ?= 60
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash tools/fuzz/run

clean:
	rm -rf $(BUILD) $(TEST_BUILD) build-bench build-tsan build-fuzz
