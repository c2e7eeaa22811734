#pragma once
// Which nodes a set of outputs needs.
#include <span>
#include <vector>

#include "kiv/builder.hpp"

namespace kiv::rt {

// Marks, for the first n nodes of the arena, those the outputs (all below n)
// need: the outputs and, transitively, their operands. One descending pass,
// since operands have smaller indices than their users.
std::vector<bool> reachable(const Arena& arena, std::span<const NodeId> outputs, std::size_t n);

}  // namespace kiv::rt
