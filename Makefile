# Every target sets up what it needs first (idempotent, quick when done).
.PHONY: setup demo test test-cpp test-python test-package test-asan test-tsan bench clean fuzz

PY := .venv/bin/python
CMAKE_DEV := build/dev
# The virtualenv's CMake (3.26 or later, from PyPI) and Ninja come first.
export PATH := $(CURDIR)/.venv/bin:$(PATH)

setup:
	@bash scripts/setup.sh

demo: setup
	@$(PY) examples/demo.py

# The C++ unit tests of what Python cannot see, then the Python suite, then the
# package a user installs, then the same under the sanitizers, then the fuzzers
# for a bounded time.
test: setup test-cpp test-python test-package test-asan test-tsan fuzz

# The whole suite under AddressSanitizer, UndefinedBehaviorSanitizer and
# LeakSanitizer (build/asan), and the threaded tests under ThreadSanitizer
# (build/tsan).
test-asan: setup
	@bash scripts/sanitize.sh address

test-tsan: setup
	@bash scripts/sanitize.sh thread

test-cpp:
	@cmake -S . -B $(CMAKE_DEV) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$(CURDIR)/$(PY) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) >/dev/null
	@cmake --build $(CMAKE_DEV) --target kiv kiv-jit kiv_lib_tests kiv_tests -j2
	@$(CMAKE_DEV)/kiv_lib_tests --gtest_brief=1
	@$(CMAKE_DEV)/kiv_tests --gtest_brief=1
	@ctest --test-dir $(CMAKE_DEV) -L package --output-on-failure

test-python:
	@$(PY) -m pytest -q tests/python

# The wheel pip builds is self-contained (scripts/check_wheel.sh), and the
# installed stubs describe the installed modules (mypy's stubtest).
test-package: setup
	@bash scripts/check_wheel.sh $(PY)
	@$(PY) -m mypy.stubtest _kiv kiv --allowlist stubs/stubtest-allowlist.txt

clean:
	rm -rf build build-*

# Benchmarks against CasADi, JAX, SymEngine, NumPy, numexpr and C (bench/README.md):
# the peers live in their own virtualenv, .venv-bench; results go to bench/RESULTS.md.
.PHONY: bench-quick
bench: setup
	@bash bench/setup.sh
	@.venv-bench/bin/python bench/run.py

bench-quick: setup
	@bash bench/setup.sh
	@.venv-bench/bin/python bench/run.py --quick

# Coverage-guided fuzzing of the untrusted-input readers with an ASan/UBSan
# build in build/fuzz; FUZZ_TIME seconds per harness (scripts/fuzz.sh).
fuzz: setup
	@bash scripts/fuzz.sh
