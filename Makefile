# Set-up, build and tests in two commands: `make test` and `make demo`.
BUILD ?= build
# All the machine's cores (2 on CI).
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)
# Tests at once: most end-to-end tests spend their time waiting on
# processes and sockets, so twice the cores keeps both busy (45 s against
# 28 s for the suite on 2 cores). The sanitized runs keep one per core.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
# Sanitizer and fuzz builds, each in its own tree.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
# The LLVM 14 and GCC 12 sanitizer runtimes can fail to map their shadow
# memory under the kernel's full address-space randomisation; the sanitized
# runs go without it (for those processes only).
NOASLR = $(shell setarch "$$(uname -m)" -R true 2>/dev/null && echo setarch "$$(uname -m)" -R)
# Ninja for new build trees when it is there: it starts a target's compiles
# while the libraries it links are still building, which keeps both cores
# busy. A tree keeps the generator it was made with.
CMAKE_CONFIGURE = cmake -S . $(if $(wildcard $(1)/CMakeCache.txt),,$(if $(shell command -v ninja),-G Ninja)) -B $(1)

.PHONY: all deps test-deps configure build test demo bench clean fuzz \
  test-asan test-tsan format format-check

all: build

# What building needs; the test targets add what the tests run.
deps:
	@sh scripts/install-deps.sh
test-deps:
	@sh scripts/install-deps.sh --test

configure: deps
	@$(call CMAKE_CONFIGURE,$(BUILD)) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: test-deps build
	@test -x $(BUILD)/kst_tests || { echo "make test: the suite was not built (is GoogleTest installed?)" >&2; exit 1; }
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

# AddressSanitizer with UBSan (stopping at the first report), then
# ThreadSanitizer: the whole suite, the end-to-end tests included.
test-asan:
	@sh scripts/install-deps.sh --test libasan8 libubsan1
	@$(call CMAKE_CONFIGURE,$(ASAN_BUILD)) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKST_SANITIZE=address,undefined >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && $(NOASLR) ctest --output-on-failure -j $(JOBS)

test-tsan:
	@sh scripts/install-deps.sh --test libtsan2
	@$(call CMAKE_CONFIGURE,$(TSAN_BUILD)) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKST_SANITIZE=thread >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && $(NOASLR) ctest --output-on-failure -j $(JOBS)

# The branches a macOS build takes, on this machine: no Linux-only fast
# paths (threads for pipes, a child's descriptors closed one by one) and the
# macOS launch table, in a tree of its own. Only the tests that those
# branches touch run there: relay, open, launcher and session store (the
# suites labelled "portable" in CMakeLists.txt).
PORTABLE_BUILD ?= build-portable
.PHONY: test-portable clean-portable
clean: clean-portable
clean-portable:
	rm -rf $(PORTABLE_BUILD)
test-portable: test-deps
	@$(call CMAKE_CONFIGURE,$(PORTABLE_BUILD)) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKST_PORTABLE_IO=ON -DKST_LAUNCH_TABLE=macos >/dev/null
	@cmake --build $(PORTABLE_BUILD) -j $(JOBS) --target kst_tests
	cd $(PORTABLE_BUILD) && ctest --output-on-failure -j $(TEST_JOBS) -L portable

# Each fuzz target for FUZZ_SECONDS on a scratch copy of its seeds; fails
# when one finds a crash. FUZZ_TARGETS=json,url picks targets; FUZZ_OUT=DIR
# keeps the grown corpora there.
fuzz:
	@sh scripts/install-deps.sh clang libclang-rt-14-dev
	@$(call CMAKE_CONFIGURE,$(FUZZ_BUILD)) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++ -DKST_FUZZ=ON -DKST_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target kst_fuzz_targets
	@$(NOASLR) sh scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Only what the demo runs: the program and the local broker.
demo: configure
	@sh scripts/install-deps.sh --demo
	@cmake --build $(BUILD) -j $(JOBS) --target kst-connect kst-testbroker
	@bash scripts/demo.sh $(BUILD)

bench: build
	@sh scripts/install-deps.sh hyperfine socat time python3 golang-go golang-github-gorilla-websocket-dev
	@sh bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)

# The Debian package, built from the tree of `make build`, and a check of
# what it installs: unpacked into a scratch root, run and read there.
.PHONY: package test-package
package: build
	@sh scripts/install-deps.sh dpkg-dev file
	@cd $(BUILD) && cpack -G DEB -B "$$PWD/package" >/dev/null
	@ls $(BUILD)/package/*.deb

test-package: package
	@sh scripts/install-deps.sh --test lintian
	@sh scripts/test-package.sh $(BUILD)

# The code's layout is clang-format's (.clang-format); CI fails on any
# difference. Hand-aligned tables sit between "clang-format off" and "on".
FORMAT_FILES = $(shell git ls-files '*.cpp' '*.h')
format:
	@sh scripts/install-deps.sh clang-format
	@clang-format -i $(FORMAT_FILES)
format-check:
	@sh scripts/install-deps.sh clang-format
	@clang-format --dry-run --Werror $(FORMAT_FILES) || \
	  { echo "format-check: run make format" >&2; exit 1; }
