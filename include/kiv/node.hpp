#pragma once
#include <cstdint>

#include "kiv/ops.hpp"

namespace kiv::rt {

// Index of a node in an arena. Arenas only append, so an index means the same
// node in the arena, in every graph of an equation and in every output list.
using NodeId = std::uint32_t;
inline constexpr NodeId kNoNode = 0xFFFFFFFFu;

struct Node {
    Op op = Op::constant;
    NodeId a = kNoNode;
    NodeId b = kNoNode;
    NodeId c = kNoNode;
    double value = 0.0;       // constants only
    std::uint32_t slot = 0;   // symbol ordinal of a var, seed ordinal of a seed
};

}  // namespace kiv::rt
