/*
 * Flags the outputs, then passes each flag down to operands.
 */
#include "rt/reach.hpp"

namespace kiv::rt {

std::vector<bool> reachable(const Arena& arena, std::span<const NodeId> outputs, std::size_t n) {
    std::vector<bool> marked(n, false);
    for (NodeId o : outputs) marked[o] = true;
    // Tests i before decrementing, so node 0 is visited and n = 0 runs nothing.
    for (std::size_t i = n; i-- > 0;)
        if (marked[i])
            for (NodeId k : operands(arena.nodes[i])) marked[k] = true;
    return marked;
}

}  // namespace kiv::rt
