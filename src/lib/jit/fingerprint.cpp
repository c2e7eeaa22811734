#include "kiv/lib/fingerprint.hpp"

#include <array>
#include <bit>
#include <cstddef>

namespace kiv::rt {

namespace {

class Fnv1a {
public:
    template <class T>
    void put(T value) noexcept {
        auto bits = static_cast<std::uint64_t>(value);
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            hash_ ^= (bits >> (8 * i)) & 0xFF;
            hash_ *= 0x100000001b3ull;
        }
    }
    void put_double(double value) noexcept { put(std::bit_cast<std::uint64_t>(value)); }
    std::uint64_t value() const noexcept { return hash_; }

private:
    std::uint64_t hash_ = 0xcbf29ce484222325ull;
};

}  // namespace

std::uint64_t fingerprint(const Graph<double>& graph) {
    Fnv1a h;
    h.put(static_cast<std::uint64_t>(graph.names.size()));
    h.put(static_cast<std::uint64_t>(graph.input_count()));
    for (auto size : graph.block_sizes) h.put(size);
    h.put(static_cast<std::uint64_t>(graph.instructions.size()));

    // Walk the operand rows directly: the library must not depend on the
    // module's own helpers. A node outside the snapshot hashes as empty rather
    // than reading past the end.
    const auto vertices = boost::num_vertices(graph.operands);
    for (const auto& ins : graph.instructions) {
        const NodeId id = ins.node;
        h.put(id);
        NodeSummary summary{};
        if (id < graph.nodes.size()) summary = graph.nodes[id];
        h.put(static_cast<std::uint8_t>(summary.op));
        h.put_double(summary.value);
        h.put(summary.slot);
        std::array<NodeId, 3> operand{kNoNode, kNoNode, kNoNode};
        if (id < vertices) {
            for (auto [e, end] = boost::out_edges(std::uint64_t{id}, graph.operands); e != end; ++e) {
                std::uint32_t k = graph.operands[*e];
                if (k < operand.size())
                    operand[k] = static_cast<NodeId>(boost::target(*e, graph.operands));
            }
        }
        for (auto o : operand) h.put(o);
    }
    for (auto out : graph.outputs) h.put(out);
    return h.value();
}

}  // namespace kiv::rt
