#pragma once
#include <array>
#include <cstdint>

#include "kiv/none.hpp"
#include "kiv/ops.hpp"
#include "kiv/remap_vector.hpp"

namespace kiv::rt {

// Index of a node in an arena. Arenas only append, so an index means the same
// node in the arena, in every graph of an equation and in every output list.
using NodeId = std::uint32_t;
inline constexpr NodeId kNoNode = kNone32;

struct Node {
    Op op = Op::constant;
    NodeId a = kNoNode;
    NodeId b = kNoNode;
    NodeId c = kNoNode;
    double value = 0.0;       // constants only
    std::uint32_t slot = 0;   // symbol ordinal of a var, seed ordinal of a seed
};

// Node records as the arena keeps them: growing moves no node.
using NodeVector = RemapVector<Node>;

// The operands a node uses, operand 0 first: as many as its operation's arity.
struct Operands {
    std::array<NodeId, 3> id;
    std::uint64_t count;
    const NodeId* begin() const noexcept { return id.data(); }
    const NodeId* end() const noexcept { return id.data() + count; }
};

inline Operands operands(const Node& n) noexcept { return {{n.a, n.b, n.c}, arity(n.op)}; }

}  // namespace kiv::rt
