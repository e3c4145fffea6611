# One command sets everything up from nothing and runs every test: `make test`.
# Each step is skipped when its result is already there, so a second run is quick.

SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
BUILD := build
DEB_PACKAGES := g++ make pkg-config python3-venv libeigen3-dev libspdlog-dev libfmt-dev \
                libgtest-dev libgmock-dev libbenchmark-dev
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: test test-engine system-packages venv engine clean

test: test-engine

system-packages:
	@missing=$$(for p in $(DEB_PACKAGES); do dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing Debian packages:" $$missing; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi

$(VENV)/.installed: requirements-dev.txt | system-packages
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q -r requirements-dev.txt
	touch $@

venv: system-packages $(VENV)/.installed

CPPAD_PREFIX = $(shell $(VPY) -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')/cmeel.prefix

engine: venv
	@[ -f $(BUILD)/build.ninja ] || $(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DCMAKE_PREFIX_PATH=$(CPPAD_PREFIX)
	$(VENV)/bin/cmake --build $(BUILD)

test-engine: engine
	$(VENV)/bin/ctest --test-dir $(BUILD) --output-on-failure -j2

# The feeder benchmark, built apart in build/bench with the engine's flags (-O2, NDEBUG
# undefined): prints its table on stdout. Never part of `make test`.
.PHONY: bench
bench: venv
	@[ -f $(BUILD)/bench/build.ninja ] || $(VENV)/bin/cmake -S . -B $(BUILD)/bench -G Ninja \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DCMAKE_PREFIX_PATH=$(CPPAD_PREFIX) \
	  -DLFE_BUILD_TESTS=OFF -DLFE_BUILD_BENCHMARKS=ON
	$(VENV)/bin/cmake --build $(BUILD)/bench --target feeder_benchmark
	$(BUILD)/bench/benchmarks/feeder_benchmark

clean:
	rm -rf $(BUILD)
