#!/usr/bin/env bash
# The test suite under a sanitizer, in a build tree of its own.
#   scripts/sanitize.sh address   AddressSanitizer + UndefinedBehaviorSanitizer +
#                                 LeakSanitizer: both C++ test binaries and the
#                                 whole Python suite
#   scripts/sanitize.sh thread    ThreadSanitizer: the tests where threads share
#                                 equations, caches, bound calls and the compiler
# Python itself is not instrumented, so the sanitizer runtime is preloaded into
# it. Any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:?usage: scripts/sanitize.sh address|thread}"
PY="$PWD/.venv/bin/python"
supp="$PWD/scripts/sanitizers"

case "$mode" in
  address) dir=build/asan; flag=-DKIV_SANITIZE=ON; targets=(kiv_lib_tests kiv_tests _kiv) ;;
  thread) dir=build/tsan; flag=-DKIV_TSAN=ON; targets=(kiv_lib_tests _kiv) ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" "$flag" \
  -DPython_EXECUTABLE="$PY" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$dir" --target "${targets[@]}" -j2

start=$(date +%s)
if [ "$mode" = address ]; then
  # Every finding stops the process with a non-zero status.
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:exitcode=86:strict_string_checks=1:detect_stack_use_after_return=0:check_initialization_order=1"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=87"
  export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
  "$dir/kiv_lib_tests" --gtest_brief=1
  "$dir/kiv_tests" --gtest_brief=1
  # Python's own allocator hides buffer overruns inside its pools from ASan.
  export PYTHONMALLOC=malloc
  # Python never frees everything at exit, and neither do the programs the
  # tests start (dot, other interpreters): instead of an exit-time check in
  # every process, the test session itself checks for leaks at its end while
  # the interpreter is still whole (tests/python/conftest.py), so anything it
  # reports is unreachable memory.
  export ASAN_OPTIONS="$ASAN_OPTIONS:leak_check_at_exit=0"
  # libstdc++ too: the runtime finds the real __cxa_throw when it starts, and
  # Python itself does not load libstdc++.
  export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so.6)"
  export KIV_SANITIZED=address
  PYTHONPATH="$PWD/$dir:$PWD/python" "$PY" -m pytest -q -p no:cacheprovider tests/python
else
  # Daemon threads still running at exit are never joined, by design.
  export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:report_signal_unsafe=0:report_thread_leaks=0:suppressions=$supp/tsan.supp"
  export KIV_SANITIZED=thread
  # The compiler's own threads: concurrent compilations, calls and shutdowns,
  # its compiler process killed, hostile or silent, and the guard it starts
  # that process under, which shares this process's memory.
  "$dir/kiv_lib_tests" --gtest_brief=1 --gtest_filter='Jit.Concurrent*:JitLifetime.*:JitProcess.*:PrivateChild.*'
  export LD_PRELOAD="$(gcc -print-file-name=libtsan.so) $(g++ -print-file-name=libstdc++.so.6)"
  # Threads, the cache, bound calls, background compilation and split sweeps.
  PYTHONPATH="$PWD/$dir:$PWD/python" "$PY" -m pytest -q -p no:cacheprovider \
    tests/python/test_concurrency.py tests/python/test_cache.py tests/python/test_call.py \
    tests/python/test_backend.py tests/python/test_threads.py
fi
echo "sanitize $mode: tests ran in $(( $(date +%s) - start )) s"
