# Set-up, build and tests in two commands: `make test` and `make demo`.
BUILD ?= build
JOBS ?= 2

.PHONY: all deps configure build test demo bench clean

all: build

deps:
	@sh scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	@bash scripts/demo.sh $(BUILD)

bench: build
	@sh scripts/install-deps.sh hyperfine socat time python3
	@sh bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD)
