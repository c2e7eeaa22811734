#!/usr/bin/env bash
# Coverage-guided fuzzing of the readers of untrusted input: graph files
# (fuzz/graph_file.py), the text grammar (fuzz/grammar.py) and point, direction
# and weight arguments (fuzz/points.py). Each harness runs for a bounded time;
# any crash, sanitizer report, escaped exception or input slower than the
# timeout fails the run. Reproduce a saved input with
#   scripts/fuzz.sh --repro HARNESS FILE
#
# The module is built with clang-19 in build/fuzz with ASan, UBSan and
# -fsanitize=fuzzer-no-link (CMake option KIV_FUZZ). The atheris wheel ships
# libFuzzer but no sanitizer runtime, so we link clang-19's own static ASan
# runtime (which carries UBSan) and libFuzzer into one shared object and
# preload it: the instrumented _kiv then finds the sanitizer hooks and
# libFuzzer's coverage callbacks in the same place, and atheris runs with
# internal_libfuzzer=False on that libFuzzer. The runtime's preinit object is
# left out (a shared object may not have .preinit_array); ASan still has to be
# the first library loaded, which LD_PRELOAD guarantees.
#
# Variables: FUZZ_TIME (seconds per harness, default 180), FUZZ_HARNESSES
# (default "graph_file grammar points"), FUZZ_TIMEOUT (seconds per input, 10),
# FUZZ_RSS_MB (2048), FUZZ_JOBS (build parallelism, 2).
set -euo pipefail
cd "$(dirname "$0")/.."

FUZZ_TIME=${FUZZ_TIME:-180}
FUZZ_HARNESSES=${FUZZ_HARNESSES:-graph_file grammar points}
FUZZ_TIMEOUT=${FUZZ_TIMEOUT:-10}
FUZZ_RSS_MB=${FUZZ_RSS_MB:-2048}
FUZZ_JOBS=${FUZZ_JOBS:-2}
PY=$PWD/.venv/bin/python
BUILD=$PWD/build/fuzz
CORPUS=$PWD/build/fuzz-corpus
ARTIFACTS=$PWD/build/fuzz-artifacts
RT_DIR=$(clang++-19 -print-resource-dir)/lib/linux
RUNTIME=$BUILD/asan_with_fuzzer.so

# ---- instrumented build ---------------------------------------------------------------
if [ ! -f "$BUILD/build.ninja" ]; then
  # No C compiler is named: the project is C++ only, and naming one makes
  # LLVM's CMake package run a C check that a C++-only project cannot.
  # No LTO (pybind11 adds it by default): the sanitizer module constructors
  # do not survive an LTO link with the system linker.
  # Not stripped either, so sanitizer reports name our functions and lines.
  # -O1: a quicker build, and still fast enough for the fuzzers.
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O1 \
    -DCMAKE_CXX_COMPILER=clang++-19 -DKIV_FUZZ=ON -DKIV_TESTS=OFF -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF -DCMAKE_STRIP=/bin/true \
    -DPython_EXECUTABLE="$PY" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" >/dev/null
fi
cmake --build "$BUILD" --target _kiv kiv -j"$FUZZ_JOBS"

if [ ! -f "$RUNTIME" ] || [ "$RT_DIR/libclang_rt.asan-x86_64.a" -nt "$RUNTIME" ]; then
  work=$(mktemp -d)
  cp "$RT_DIR/libclang_rt.asan-x86_64.a" "$work/asan.a"
  ar d "$work/asan.a" asan_preinit.cpp.o
  clang++-19 -shared -o "$RUNTIME" -Wl,--whole-archive "$work/asan.a" \
    "$RT_DIR/libclang_rt.asan_cxx-x86_64.a" "$RT_DIR/libclang_rt.fuzzer_no_main-x86_64.a" \
    -Wl,--no-whole-archive -lpthread -ldl -lrt -lm
  rm -rf "$work"
fi

# Python's own objects stay alive until exit, so leak checking would only
# report the interpreter; pymalloc is off so ASan sees every Python object too.
export LD_PRELOAD=$RUNTIME
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:symbolize=1:detect_stack_use_after_return=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export PYTHONMALLOC=malloc
export KIV_FUZZ_BUILD=$BUILD

if [ "${1:-}" = "--repro" ]; then
  exec "$PY" "fuzz/$2.py" -runs=1 "$3"
fi

# ---- corpora: seeds made now by this build, plus what earlier runs found --------------------
rm -rf "$CORPUS/seeds"
"$PY" fuzz/make_corpus.py "$CORPUS/seeds"
mkdir -p "$ARTIFACTS"

status=0
summary=()
for h in $FUZZ_HARNESSES; do
  mkdir -p "$CORPUS/$h"
  seeds=("$CORPUS/seeds/$h")
  [ -d "fuzz/seeds/$h" ] && seeds+=("fuzz/seeds/$h")
  log=$ARTIFACTS/$h.log
  echo "fuzz: $h for ${FUZZ_TIME}s (log $log)"
  rc=0
  "$PY" "fuzz/$h.py" -max_total_time="$FUZZ_TIME" -timeout="$FUZZ_TIMEOUT" \
    -rss_limit_mb="$FUZZ_RSS_MB" -print_final_stats=1 -artifact_prefix="$ARTIFACTS/$h-" \
    "$CORPUS/$h" "${seeds[@]}" >"$log" 2>&1 || rc=$?
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)
  time_line=$(grep -E '^Done [0-9]+ runs in' "$log" | tail -1 || true)
  if [ "$rc" -ne 0 ] || [ -z "$done_line" ]; then
    status=1
    echo "fuzz: $h FAILED (exit $rc); the report:"
    grep -nE 'ERROR:|runtime error|Uncaught Python exception|Traceback|Test unit written|SUMMARY|==[0-9]+==' "$log" | head -40 || true
    tail -25 "$log"
    summary+=("$h: FAILED (exit $rc) ${done_line:-no DONE line}")
  else
    summary+=("$h: ${done_line} | ${time_line}")
  fi
done

echo "fuzz: summary (executions, coverage, time)"
for s in "${summary[@]}"; do echo "  $s"; done
exit $status
