#pragma once
#include <array>
#include <vector>

#include "kiv/builder.hpp"
#include "kiv/graph.hpp"

namespace kiv::rt {

// What a program's graph carries besides its outputs.
struct GraphExtras {
    std::vector<std::uint64_t> hessian_color, hessian_scatter, hessian_cell;
    std::vector<std::uint64_t> jacobian_rowptr;
    std::vector<std::uint32_t> jacobian_col;
    std::uint64_t jacobian_columns = 0;
    std::uint64_t seed_count = 0;
    // Whether the graph keeps its snapshot of the arena.
    bool snapshot = true;
};

// Cuts the immutable graph of one program from the arena as it is now.
GraphPtr make_graph(const Arena& arena, std::array<std::vector<NodeId>, 3> blocks, GraphExtras extras,
                    bool contract);

// The same program with its snapshot of the arena's first g.arena_nodes nodes.
GraphPtr with_snapshot(const Arena& arena, const Graph<double>& g);

// The fused form of an add node, if it has one: b*a + c, or c - b*a when negate.
// Tries operand 0 first, then operand 1.
bool fused_form(const Arena& arena, NodeId node, detail::Instruction& out);

}  // namespace kiv::rt
