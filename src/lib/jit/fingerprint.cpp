#include "kiv/lib/fingerprint.hpp"

#include <array>
#include <bit>
#include <cstddef>

#include "kiv/fnv1a.hpp"

namespace kiv::rt {

std::uint64_t fingerprint(const Graph<double>& graph) {
    Fnv1a h;
    h.le(static_cast<std::uint64_t>(graph.names.size()));
    h.le(static_cast<std::uint64_t>(graph.input_count()));
    for (auto size : graph.block_sizes) h.le(size);
    h.le(static_cast<std::uint64_t>(graph.instructions.size()));

    // Walk the operand rows directly: the library must not depend on the
    // module's own helpers. A node outside the snapshot hashes as empty rather
    // than reading past the end.
    const auto vertices = boost::num_vertices(graph.operands);
    for (const auto& ins : graph.instructions) {
        const NodeId id = ins.node;
        h.le(id);
        NodeSummary summary{};
        if (id < graph.nodes.size()) summary = graph.nodes[id];
        h.le(static_cast<std::uint8_t>(summary.op));
        h.le(std::bit_cast<std::uint64_t>(summary.value));
        h.le(summary.slot);
        std::array<NodeId, 3> operand{kNoNode, kNoNode, kNoNode};
        if (id < vertices) {
            for (auto [e, end] = boost::out_edges(std::uint64_t{id}, graph.operands); e != end; ++e) {
                std::uint32_t k = graph.operands[*e];
                if (k < operand.size())
                    operand[k] = static_cast<NodeId>(boost::target(*e, graph.operands));
            }
        }
        for (auto o : operand) h.le(o);
    }
    for (auto out : graph.outputs) h.le(out);
    return h.value();
}

}  // namespace kiv::rt
