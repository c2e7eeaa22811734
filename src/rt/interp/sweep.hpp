#pragma once
// The sweep runner: the only way results are computed. The caller acquires
// the holder and releases its lock around the run.
#include <cstdint>

#include "rt/interp/interpret.hpp"
#include "rt/interp/program.hpp"

namespace kiv::rt::detail {

// Refuses (wrong_column_count) input or output columns the program does not have.
void check_columns(const Graph<double>& g, std::size_t inputs, const Outputs& outputs);

// Runs the holder's program over n points, by its kernel when it has one and
// by the interpreter otherwise: the one place that chooses.
void run_program(const Compiled<double>& holder, const double* const* columns, const Outputs& outputs,
                 std::uint64_t n);

}  // namespace kiv::rt::detail
