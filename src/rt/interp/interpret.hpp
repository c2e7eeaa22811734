#pragma once
// The built-in interpreter: one point at a time, or a block of points per step.
// Requests run the program's schedule (runs of one operation, registers
// reused); the cache's partial re-runs and run_scalar use the steps as cut.
#include <cstdint>
#include <span>
#include <vector>

#include "kiv/graph.hpp"
#include "rt/interp/program.hpp"

namespace kiv::rt::detail {

// Output columns of the three blocks: block b, output k, point j is out[b][k][j].
// The interpreter writes only the blocks in `read` (bit b for block b) and
// leaves out the steps only the others need; a kernel writes every block.
struct Outputs {
    std::span<double* const> block[3];
    unsigned read = 0b111;
};

// The instruction sets blocks of points run on, each bit for bit the others.
// A machine runs its best one; tests run every one it has, one thread at a time.
enum class LanePath : std::uint8_t { portable = 0, avx2 = 1, avx512 = 2 };
std::vector<LanePath> lane_paths();               // those this machine has, the best last
void use_lane_path(LanePath path) noexcept;        // for the calling thread, at most the best

// Runs every step once: inputs has input_count() values, registers one per step.
void run_scalar(const Graph<double>& g, const double* inputs, double* registers) noexcept;

// Runs one step into registers (used by partial re-runs of the cache).
void run_step(const Step& s, const double* inputs, double* registers, std::uint32_t i) noexcept;

// Runs the holder's schedule over n points from input columns into output columns.
void interpret(const Compiled<double>& program, const double* const* inputs, const Outputs& out, std::uint64_t n);

}  // namespace kiv::rt::detail
