# One command sets everything up from nothing and runs every test: `make test`; another
# sets up, builds and runs the example: `make demo`.
# Each step is skipped when its result is already there, so a second run is quick.

SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
BUILD := build
DEB_PACKAGES := g++ make pkg-config python3-venv locales libeigen3-dev libspdlog-dev libfmt-dev \
                libgtest-dev libgmock-dev libbenchmark-dev
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: test test-engine test-python demo system-packages venv engine clean

test: test-engine test-python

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

# ---- The Python module, built and tested on every CPython 3.11 or later here ----
# The default interpreter uses $(VENV); the newest pyenv release of each minor version
# from 3.12 on gets .venv-3.X of its own (unless it is the default's minor version).
PYENV_ROOT ?= $(HOME)/.pyenv
DEFAULT_MINOR := $(shell $(PYTHON) -c 'import sys; print("%d.%d" % sys.version_info[:2])')
PYENV_PYTHONS := $(foreach m,12 13 14 15 16 17 18 19,$(lastword $(shell ls -d $(PYENV_ROOT)/versions/3.$(m).[0-9]* 2>/dev/null | sort -V)))
minor_of = $(word 1,$(subst ., ,$(1))).$(word 2,$(subst ., ,$(1)))
EXTRA_VENVS := $(foreach p,$(PYENV_PYTHONS),$(if $(filter $(DEFAULT_MINOR),$(call minor_of,$(notdir $(p)))),,.venv-$(call minor_of,$(notdir $(p)))))
PY_VENVS := $(VENV) $(EXTRA_VENVS)
MODULE_SOURCES := CMakeLists.txt pyproject.toml cmake/FindCppAD.cmake \
  $(shell find load_flow_engine tests/python/helpers -name '*.cpp' -o -name '*.hpp' -o -name '*.py' -o -name CMakeLists.txt)

define extra_venv
$(1)/.installed: requirements-dev.txt | system-packages
	$(2)/bin/python3 -m venv $(1)
	$(1)/bin/python -m pip install -q --upgrade pip
	$(1)/bin/python -m pip install -q -r requirements-dev.txt
	touch $$@
endef
$(foreach p,$(PYENV_PYTHONS),$(if $(filter $(DEFAULT_MINOR),$(call minor_of,$(notdir $(p)))),,$(eval $(call extra_venv,.venv-$(call minor_of,$(notdir $(p))),$(p)))))

# Builds and installs the package into a venv (.venv-3.12 for module-venv-3.12);
# scikit-build-core keeps that venv's CMake build in $(BUILD)/module-<venv>, so a rebuild
# compiles only what changed.
$(BUILD)/module-%/.installed: .%/.installed $(MODULE_SOURCES)
	.$*/bin/python -m pip install -q --no-build-isolation --no-deps \
	  -Cbuild-dir=$(BUILD)/module-$* -Ccmake.define.LFE_BUILD_PYTHON_TEST_HELPERS=ON .
	touch $@

test-python: $(foreach v,$(PY_VENVS),$(BUILD)/module-$(v:.%=%)/.installed)
	@[ -n "$(EXTRA_VENVS)" ] || [ "$$($(VPY) -c 'import sys; print(sys.version_info >= (3, 12))')" = True ] || \
	  echo "WARNING: no CPython 3.12 or later under $(PYENV_ROOT)/versions: the module is tested on $(DEFAULT_MINOR) only"
	@failed=; for v in $(PY_VENVS); do \
	  echo "== pytest on $$($$v/bin/python -c 'import platform; print(platform.python_version())') ($$v)"; \
	  LFE_TEST_HELPERS=$(abspath $(BUILD))/module-$${v#.}/load_flow_engine/liblfe_test_elements.so \
	    $$v/bin/pytest -q tests/python || failed="$$failed $$v"; \
	done; \
	if [ -n "$$failed" ]; then echo "Python tests failed in:$$failed"; exit 1; fi

# Builds and installs the package into $(VENV), then solves the example feeder.
demo: $(BUILD)/module-venv/.installed
	$(VPY) examples/feeder.py

# The feeder benchmark and the build benchmark, built apart in build/bench with the
# engine's flags (the module's too): print their tables on stdout. Never part of `make test`.
.PHONY: bench bench-compare
bench: venv
	@[ -f $(BUILD)/bench/build.ninja ] || $(VENV)/bin/cmake -S . -B $(BUILD)/bench -G Ninja \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DCMAKE_PREFIX_PATH=$(CPPAD_PREFIX) \
	  -DLFE_BUILD_TESTS=OFF -DLFE_BUILD_BENCHMARKS=ON
	$(VENV)/bin/cmake --build $(BUILD)/bench --target feeder_benchmark build_benchmark
	$(BUILD)/bench/benchmarks/feeder_benchmark
	$(BUILD)/bench/benchmarks/build_benchmark

# The benchmark before (the engine of git revision BASE) and after (this tree), alternately,
# RUNS times each on the feeders of SIZES buses, with their medians and a check that both
# solve to the same values (1e-12 relative). ONLY=sweeps runs the backward-forward sweeps alone.
BASE ?= main
RUNS ?= 3
SIZES ?= 10000
ONLY ?=
bench-compare: venv
	benchmarks/compare.sh $(abspath $(VENV)/bin/cmake) $(CPPAD_PREFIX) $(abspath $(BUILD)) $(BASE) $(RUNS) \
	  $(if $(filter sweeps,$(ONLY)),--sweeps) $(SIZES)

# The engine's tests and the module's once under AddressSanitizer and
# UndefinedBehaviorSanitizer: the engine's in build/asan/engine, the module's on the newest
# interpreter here, a build of its own installed into build/asan/site (not into a venv).
# Slow (builds of several minutes); not part of `make test`. The resident-memory test is
# left out: the sanitizer holds freed memory back on purpose.
# Any report fails the run: the build makes every check end the process, here by abort(),
# so that the test that met it fails (CTest shows its output) and pytest's fault handler
# names the test; UndefinedBehaviorSanitizer's reports carry their stack. pytest captures
# only what Python writes (--capture=sys), so a report, written to the process's stderr,
# reaches the output although it ends the run.
# Both stages run whatever the other's outcome (a failed build counts as its stage's
# failure); the run fails at the end, naming the stages that failed.
ASAN_VENV := $(lastword $(PY_VENVS))
ASAN := $(abspath $(BUILD))/asan
UBSAN_ENV := UBSAN_OPTIONS=print_stacktrace=1:abort_on_error=1
ASAN_COMMON := detect_leaks=0:abort_on_error=1
.PHONY: test-asan
test-asan: venv $(ASAN_VENV)/.installed
	@failed=; \
	echo "== engine tests under the sanitizers ($(ASAN)/engine)"; \
	{ [ -f $(ASAN)/engine/build.ninja ] || $(VENV)/bin/cmake -S . -B $(ASAN)/engine -G Ninja \
	    -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DCMAKE_PREFIX_PATH=$(CPPAD_PREFIX) -DLFE_SANITIZE=ON; } && \
	  $(VENV)/bin/cmake --build $(ASAN)/engine && \
	  $(UBSAN_ENV) ASAN_OPTIONS=$(ASAN_COMMON) $(VENV)/bin/ctest --test-dir $(ASAN)/engine --output-on-failure -j2 \
	  || failed="$$failed engine"; \
	echo "== module tests under the sanitizers ($$($(ASAN_VENV)/bin/python -c 'import platform; print(platform.python_version())'), $(ASAN)/site)"; \
	$(ASAN_VENV)/bin/python -m pip install -q --no-build-isolation --no-deps --upgrade --target $(ASAN)/site \
	    -Cbuild-dir=$(ASAN)/cmake -Ccmake.define.LFE_SANITIZE=ON -Ccmake.define.LFE_BUILD_PYTHON_TEST_HELPERS=ON . && \
	  PYTHONPATH=$(ASAN)/site LFE_TEST_HELPERS=$(ASAN)/cmake/load_flow_engine/liblfe_test_elements.so \
	  LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libstdc++.so)" \
	  $(UBSAN_ENV) ASAN_OPTIONS=$(ASAN_COMMON):allocator_may_return_null=1 PYTHONMALLOC=malloc \
	  $(ASAN_VENV)/bin/pytest -q -p no:cacheprovider --capture=sys tests/python \
	    --deselect tests/python/test_calls.py::test_many_calls_leave_the_resident_memory_flat \
	  || failed="$$failed module"; \
	if [ -n "$$failed" ]; then echo "Tests under the sanitizers failed in:$$failed"; exit 1; fi

clean:
	rm -rf $(BUILD)
