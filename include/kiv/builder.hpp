#pragma once
// The node arena: records the nodes of one expression graph with hash-consing,
// constant folding, the rewrite rules, canonical operand order of commutative
// operations and symbols kept in name order.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/node.hpp"
#include "kiv/ops.hpp"

namespace kiv::rt {

// When a rewrite rule applies, for the operands a and b as passed. "The
// constant v": a constant node whose value compares equal to v.
enum class Condition : std::uint8_t {
    a_is_0 = 0,
    b_is_0 = 1,
    a_is_1 = 2,
    b_is_1 = 3,
    same_operands = 4,
    b_is_2 = 5,
    a_is_div_by_b = 6,  // node a is a div whose operand 1 is b
    b_is_div_by_a = 7,  // node b is a div whose operand 1 is a
    a_is_neg = 8,
};

// What a rewrite rule gives.
enum class Action : std::uint8_t {
    zero = 0,          // constant(0.0)
    one = 1,           // constant(1.0)
    a = 2,
    b = 3,
    dividend_of_a = 4,  // operand 0 of node a, if it is still a div by b
    dividend_of_b = 5,  // operand 0 of node b, if it is still a div by a
    operand_of_a = 6,   // operand 0 of node a
    square_a = 7,       // make_node(mul, a, a)
};

// One row of the rewrite table; the group of an operation is its row of the
// operation table.
struct Rule {
    Group group;
    Condition condition;
    Action action;
};

template <class T>
class Builder;

template <>
class Builder<double> {
public:
    NodeVector nodes;
    std::vector<std::uint32_t> index;  // hash index: NodeId or the empty marker
    // names, symbols and the ordinals of var nodes are complete after
    // settle(): symbol() keeps a name that does not sort last aside until then.
    std::vector<std::string> names;    // strictly ascending, byte-wise
    std::vector<NodeId> symbols;       // var node of each name

    Builder() = default;
    // An arena rebuilt from stored names and nodes: symbols from the var nodes,
    // the index rebuilt, sealed at once. The caller has validated the nodes.
    Builder(std::vector<std::string> stored_names, NodeVector stored_nodes);

    NodeId intern(const Node& node);
    NodeId constant(double value);
    NodeId seed(std::uint32_t ordinal);
    std::optional<NodeId> simplify(Op op, NodeId a, NodeId b);
    NodeId make_node(Op op, NodeId a, NodeId b = kNoNode, NodeId c = kNoNode);
    NodeId symbol(std::string_view name);
    // Puts the names kept aside into names and symbols and gives every var
    // node its name's rank, in one pass: naming symbols in any order costs
    // O(log n) each, where inserting each into the sorted lists would cost
    // O(n). The nodes, their numbers and the final ordinals are those the
    // insertion gives. (kiv's own.)
    void settle();

    // From the first program build on (and at once for an arena rebuilt from
    // a file), no new symbol can be named. Permanent.
    void seal() {
        settle();
        sealed_ = true;
    }
    bool sealed() const noexcept { return sealed_; }

    // The hash index serves only the making of nodes: a program's build drops
    // it, and the next intern builds it again.
    void release_index() noexcept { std::vector<std::uint32_t>().swap(index); }

    std::size_t size() const noexcept { return nodes.size(); }
    const Node& operator[](NodeId i) const noexcept { return nodes[i]; }
    bool is_constant(NodeId i, double v) const noexcept {
        return i != kNoNode && nodes[i].op == Op::constant && nodes[i].value == v;
    }

private:
    void rebuild_index(std::size_t size);
    std::optional<NodeId> apply_action(Action action, NodeId a, NodeId b);
    bool holds(Condition condition, NodeId a, NodeId b) const noexcept;

    bool sealed_ = false;
    // Names not yet in names, with their var nodes. While there are any,
    // every new name joins them, so the ordinals stored in var nodes stay
    // pairwise distinct: those of names are their ranks among names, those
    // kept aside count on from there.
    std::map<std::string, NodeId, std::less<>> pending_;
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
