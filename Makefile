# `make demo` and `make test` each do the whole set-up on a fresh machine first.
# PYTHON is the interpreter the project's environment VENV is made from; every step that runs
# Python runs the environment's interpreter VPY, so Debian's own python3 works as well as any.
PYTHON ?= python3
VENV ?= .venv
VPY := $(abspath $(VENV))/bin/python
# The builds of `make` stop at a compiler warning.
WERROR ?= ON
# Compile jobs of every build, the module's included (make test JOBS=2).
JOBS ?= $(shell nproc)
BUILD := build/release
ASAN_BUILD := build/asan

.PHONY: all deps build build-asan python python-testing test test-core test-python test-asan demo bench kill-harness clean

all: build

deps:
	@PYTHON=$(PYTHON) VENV=$(VENV) bash tools/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLUMAR_WERROR=$(WERROR)
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVELLUMAR_SANITIZE=ON -DVELLUMAR_BUILD_BENCHMARKS=OFF -DVELLUMAR_WERROR=$(WERROR)
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# Builds and installs the extension module into the project's environment.
python: deps
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) VPY=$(VPY) bash tools/build-module.sh --config-settings=cmake.define.VELLUMAR_WERROR=$(WERROR)

# The same with the test module `_vellumar_testing` beside it, for the pytest suite.
python-testing: deps
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) VPY=$(VPY) bash tools/build-module.sh --config-settings=cmake.define.VELLUMAR_WERROR=$(WERROR) --config-settings=cmake.define.VELLUMAR_PYTHON_TESTING_MODULE=ON

test-core: build
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS)

test-python: python-testing
	cd python/tests && $(VPY) -m pytest -q

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure --no-tests=error -j $(JOBS)

test: test-core test-python test-asan

demo: python
	$(VPY) python/demo.py

# The C++ benchmarks, then the Python ones beside the engine's own figures.
bench: build python
	@for b in $(BUILD)/benchmarks/*; do [ -x "$$b" ] && [ -f "$$b" ] && "$$b"; done
	$(VPY) benchmarks/python_bench.py --engine $(BUILD)/benchmarks/store_bench
	$(VPY) benchmarks/python_reader_bench.py --engine $(BUILD)/benchmarks/reader_bench
	$(VPY) benchmarks/long_series_bench.py
	$(VPY) benchmarks/save_open_bench.py
	$(VPY) benchmarks/close_bench.py
	$(VPY) benchmarks/scaling_bench.py
	$(VPY) benchmarks/many_datasets_bench.py

# The kill harness at length: 500 kills of a writer per compression (KILLS=n to change).
kill-harness: build
	bash tools/kill-harness.sh

clean:
	rm -rf build $(VENV)

# The extension module built with AddressSanitizer and UndefinedBehaviorSanitizer in its own build
# directory, and the pytest suite run against it: the sanitizer runtimes are preloaded into the
# (uninstrumented) interpreter, PYTHONPATH puts the sanitized modules before any installed ones,
# and PYTHONMALLOC=malloc lets the sanitizer see Python objects freed too early. Leak detection
# is off: the interpreter keeps much of what it allocates until exit.
PY_ASAN_BUILD := build/python-asan
# The environment's interpreter (a link to the interpreter itself, not a wrapper script that
# would run with the runtimes preloaded too).
PY_ASAN_PYTHON = "$(VPY)"
PY_ASAN_ENV = LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  PYTHONMALLOC=malloc PYTHONPATH=$(abspath $(PY_ASAN_BUILD))/python

.PHONY: build-python-asan test-python-asan
test: test-python-asan

build-python-asan: deps
	cmake -S . -B $(PY_ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
	  -DVELLUMAR_SANITIZE=ON -DVELLUMAR_BUILD_PYTHON=ON -DVELLUMAR_PYTHON_TESTING_MODULE=ON -DVELLUMAR_BUILD_TESTS=OFF -DVELLUMAR_BUILD_BENCHMARKS=OFF -DVELLUMAR_WERROR=$(WERROR) \
	  -DPython_EXECUTABLE=$(PY_ASAN_PYTHON)
	cmake --build $(PY_ASAN_BUILD) -j $(JOBS) --target vellumar _vellumar_testing

test-python-asan: build-python-asan
	cd python/tests && $(PY_ASAN_ENV) $(PY_ASAN_PYTHON) -c \
	  'import vellumar, _vellumar_testing, sys; sys.exit(not all(m.__file__.startswith("$(abspath $(PY_ASAN_BUILD))") for m in (vellumar, _vellumar_testing)))'
	cd python/tests && $(PY_ASAN_ENV) $(PY_ASAN_PYTHON) -m pytest -q -p no:cacheprovider --capture=sys
