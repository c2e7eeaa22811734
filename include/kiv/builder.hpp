#pragma once
// The node arena: records the nodes of one expression graph with hash-consing,
// constant folding, the rewrite rules, canonical operand order of commutative
// operations and symbols kept in name order.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/node.hpp"

namespace kiv::rt {

// One row of the rewrite table.
struct Rule {
    std::uint8_t group;      // 0 add, 1 mul, 2 div, 3 pow, 4 neg
    std::uint8_t condition;  // condition code 0..8
    std::uint8_t action;     // action code 0..7
};

template <class T>
class Builder;

template <>
class Builder<double> {
public:
    std::vector<Node> nodes;
    std::vector<std::uint32_t> index;  // hash index: NodeId or the empty marker
    std::vector<std::string> names;    // strictly ascending, byte-wise
    std::vector<NodeId> symbols;       // var node of each name
    bool sealed = false;

    Builder() = default;
    // An arena rebuilt from stored names and nodes: symbols from the var nodes,
    // the index rebuilt, sealed at once. The caller has validated the nodes.
    Builder(std::vector<std::string> stored_names, std::vector<Node> stored_nodes);

    NodeId intern(const Node& node);
    NodeId constant(double value);
    NodeId seed(std::uint32_t ordinal);
    std::optional<NodeId> simplify(Op op, NodeId a, NodeId b);
    NodeId make_node(Op op, NodeId a, NodeId b = kNoNode, NodeId c = kNoNode);
    NodeId symbol(std::string_view name);

    std::size_t size() const noexcept { return nodes.size(); }
    const Node& operator[](NodeId i) const noexcept { return nodes[i]; }
    bool is_constant(NodeId i, double v) const noexcept {
        return i != kNoNode && nodes[i].op == Op::constant && nodes[i].value == v;
    }

private:
    void rebuild_index(std::size_t size);
    std::optional<NodeId> apply_action(std::uint8_t action, NodeId a, NodeId b);
    bool holds(std::uint8_t condition, NodeId a, NodeId b) const noexcept;
};

using Arena = Builder<double>;
using ArenaPtr = std::shared_ptr<Arena>;

// The hash of a node's key.
std::uint64_t node_hash(const Node& n) noexcept;

// The rewrite rules in scan order.
extern const std::array<Rule, 15> rewrite_rules;

// The calling thread's current arena, or null.
ArenaPtr current_arena();

// Makes an arena current for a scope and restores the previous one on exit.
class ArenaScope {
public:
    explicit ArenaScope(ArenaPtr arena);
    ~ArenaScope();
    ArenaScope(const ArenaScope&) = delete;
    ArenaScope& operator=(const ArenaScope&) = delete;

private:
    ArenaPtr previous_;
};

}  // namespace kiv::rt
