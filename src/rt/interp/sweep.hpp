#pragma once
// The sweep runner: the only way results are computed. The caller acquires
// the holder and releases its lock around the run.
#include <cstdint>
#include <functional>

#include "rt/interp/interpret.hpp"
#include "rt/interp/program.hpp"

namespace kiv::rt::detail {

// Refuses (wrong_column_count) input or output columns the program does not have.
void check_columns(const Graph<double>& g, std::size_t inputs, const Outputs& outputs);

// How a batch may split: the threads (0: the CPUs this process may use) and
// the stated lane width of its kernels (0: not stated).
struct Split {
    std::uint32_t threads = 1;
    std::uint32_t lanes = 0;
};

// The smallest batch worth splitting: below it, waking the pool costs more
// than the second thread saves (measured on the benchmark function).
inline constexpr std::uint64_t kSplitPoints = 16384;

// Calls part(begin, end) on consecutive ranges that cover the points [0, n):
// once with the whole range below kSplitPoints, on a pool thread, or when the
// pool is busy; otherwise a few ranges per thread on the sweep pool, each
// beginning at a multiple of the interpreter's block and of the stated lanes.
void split_points(std::uint64_t n, Split split, const std::function<void(std::uint64_t, std::uint64_t)>& part);

// Runs the holder's program over n points, by its kernel when it has one and
// by the interpreter otherwise: the one place that chooses. A batch of at
// least kSplitPoints runs in parts on the sweep pool, each part a whole
// number of interpreter blocks and kernel lane groups, so that no point's
// result depends on the split.
void run_program(const Compiled<double>& holder, const double* const* columns, const Outputs& outputs,
                 std::uint64_t n, Split split = {});

}  // namespace kiv::rt::detail
