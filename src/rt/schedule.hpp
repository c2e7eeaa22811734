#pragma once
// Regroups a program's steps into runs of one operation for the interpreter.
#include <array>
#include <cstdint>
#include <vector>

#include "kiv/graph.hpp"

namespace kiv::rt::detail {

// A topological order of the steps that the outputs of the blocks in `read`
// (bit b for block b) need, keeping steps about one symbol together and
// putting steps of one class (operation, or fused kind) into runs:
//  1. Steps no output read needs are left out, and so are negations that
//     every reader can take into its own rounding.
//  2. Steps are ordered by key, the highest input a step reads through its
//     operands (an operand's key is never higher, so the order is
//     topological), and cut into windows of kWindow steps.
//  3. In each window, Kahn's algorithm with one first-in queue per class
//     drains the class with the most ready steps into one run; steps it makes
//     ready in that class join the run's end, after the independent ones.
//  4. After each window, an Out run copies the outputs read that were made in
//     it to their columns; registers are given out again after their last
//     reader (an Out entry counts as one).
// O(steps + operands + outputs log outputs) time; besides the schedule itself,
// about 13 bytes a step while it is made.
// `output_registers` name registers of `steps`, block after block as
// `block_sizes` count them; a block of 2^30 outputs or more is refused
// (std::length_error), and so is a step that reads a later one
// (std::logic_error).
Schedule schedule_steps(const std::vector<Step>& steps, const std::vector<std::uint32_t>& output_registers,
                        const std::array<std::uint64_t, 3>& block_sizes, unsigned read = 0b111);

// The blocks of g that have outputs, bit b for block b.
unsigned blocks_with_outputs(const Graph<double>& g) noexcept;

// The schedule of g for a caller that reads the blocks in `read`, made on
// first use and kept with g; thread-safe. Reading every block that has
// outputs is one schedule, however `read` names it.
const Schedule& schedule_for(const Graph<double>& g, unsigned read = 0b111);

}  // namespace kiv::rt::detail
