// The model digest: what identifies the equation a graph file was written for,
// its names and the nodes that define it, independent of derivative nodes
// appended later.
#include <algorithm>
#include <bit>
#include <cstdint>

#include "archive/archive.hpp"
#include "kiv/fnv1a.hpp"

namespace kiv::archive {

std::uint64_t model_digest(const std::vector<std::string>& names, std::span<const rt::Node> nodes,
                           std::uint64_t n) {
    Fnv1a h;
    for (const std::string& name : names) {
        for (char ch : name) h.byte(static_cast<std::uint8_t>(ch));
        h.le(static_cast<std::uint32_t>(name.size()));
    }
    h.le(static_cast<std::uint32_t>(names.size()));
    // N itself is hashed, so a file is never taken for one with another node count.
    h.le(n);
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(nodes.size(), n));
    for (std::size_t i = 0; i < count; ++i) {
        const rt::Node& node = nodes[i];
        h.byte(static_cast<std::uint8_t>(node.op));
        h.le(node.a);
        h.le(node.b);
        h.le(node.c);
        h.le(std::bit_cast<std::uint64_t>(node.value));
        h.le(node.slot);
    }
    return h.value();
}

}  // namespace kiv::archive
