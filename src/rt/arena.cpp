/*
 * Builds an expression graph in which equal nodes share one id. make_node() first lets simplify()
 * fold constants or apply a rewrite rule; what remains goes to intern(), which finds an equal node
 * through an open-addressing hash index or appends a new one. Symbols take their own path:
 * symbol() looks a name up in a sorted list and keeps names that arrive out of order aside, and
 * settle() merges those in and renumbers the var nodes. While names are kept aside, a var node's
 * slot is not yet its rank in name order. ArenaScope swaps the thread's current arena and puts the
 * earlier one back.
 */
#include "kiv/builder.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

namespace kiv::rt {

namespace {

// Unsigned arithmetic wraps, so overflow is harmless here. The closing shift folds high bits into
// the low ones, the only bits the index mask looks at.
constexpr std::uint64_t mix(std::uint64_t h, std::uint64_t v) noexcept {
    std::uint64_t t = ((v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2)) ^ h) * 0xff51afd7ed558ccdull;
    return t ^ (t >> 33);
}

// Constants are equal when their values compare equal and their signs agree, so
// +0 and -0 stay apart (1/-0 must not depend on where a zero sits in the index);
// NaN never equals anything.
bool same_key(const Node& x, const Node& y) noexcept {
    if (x.op != y.op || x.a != y.a || x.b != y.b || x.c != y.c) return false;
    if (x.op == Op::constant)
        return x.value == y.value && std::signbit(x.value) == std::signbit(y.value);
    return x.slot == y.slot;
}

thread_local ArenaPtr tls_current;

}  // namespace

// In scan order: the first row of an operation's group whose condition holds decides.
const std::array<Rule, 15> rewrite_rules{{
    {Group::mul, Condition::a_is_0, Action::zero},                // 0 * x -> 0
    {Group::mul, Condition::b_is_0, Action::zero},                // x * 0 -> 0
    {Group::mul, Condition::a_is_1, Action::b},                   // 1 * x -> x
    {Group::mul, Condition::b_is_1, Action::a},                   // x * 1 -> x
    {Group::mul, Condition::a_is_div_by_b, Action::dividend_of_a},  // (x / y) * y -> x
    {Group::mul, Condition::b_is_div_by_a, Action::dividend_of_b},  // y * (x / y) -> x
    {Group::add, Condition::a_is_0, Action::b},                   // 0 + x -> x
    {Group::add, Condition::b_is_0, Action::a},                   // x + 0 -> x
    {Group::div, Condition::same_operands, Action::one},          // x / x -> 1
    {Group::div, Condition::a_is_0, Action::zero},                // 0 / x -> 0
    {Group::div, Condition::b_is_1, Action::a},                   // x / 1 -> x
    {Group::pow, Condition::b_is_0, Action::one},                 // x ^ 0 -> 1
    {Group::pow, Condition::b_is_1, Action::a},                   // x ^ 1 -> x
    {Group::pow, Condition::b_is_2, Action::square_a},            // x ^ 2 -> x * x
    {Group::neg, Condition::a_is_neg, Action::operand_of_a},      // -(-x) -> x
}};

// Must agree with same_key(): equal nodes need equal hashes. Hashing a constant by its bits does,
// since two doubles that compare equal with the same sign have the same bits.
std::uint64_t node_hash(const Node& n) noexcept {
    std::uint64_t h = static_cast<std::uint64_t>(n.op);
    h = mix(h, n.a);
    h = mix(h, n.b);
    h = mix(h, n.c);
    if (n.op == Op::constant)
        h = mix(h, std::bit_cast<std::uint64_t>(n.value));
    else
        h = mix(h, n.slot);
    return h;
}

// Takes over a finished graph. The names must already be sorted, because symbol() searches them by
// bisection, and sealing makes an unknown name give kNoNode instead of a new node.
Builder<double>::Builder(std::vector<std::string> stored_names, NodeVector stored_nodes)
    : nodes(std::move(stored_nodes)), names(std::move(stored_names)), sealed_(true) {
    symbols.assign(names.size(), kNoNode);
    for (NodeId i = 0; i < nodes.size(); ++i)
        if (nodes[i].op == Op::var && nodes[i].slot < symbols.size()) symbols[nodes[i].slot] = i;
    rebuild_index(std::bit_ceil(std::max<std::size_t>(2 * (nodes.size() + 1), 64)));
}

// The size must be a power of two, as size - 1 serves as the mask, and larger than the node count,
// or the probe for a free place would not end.
void Builder<double>::rebuild_index(std::size_t size) {
    // The nodes alone give the index: the old one goes before the new one is made.
    release_index();
    index.assign(size, kNoNode);
    const std::size_t mask = size - 1;
    for (NodeId i = 0; i < nodes.size(); ++i) {
        std::size_t p = node_hash(nodes[i]) & mask;
        while (index[p] != kNoNode) p = (p + 1) & mask;
        index[p] = i;
    }
}

// Returns the id of an equal node, or appends this one. A NaN constant matches nothing, so each
// one interned becomes a new node.
NodeId Builder<double>::intern(const Node& node) {
    // Keeps the index at most half full, so that probing meets an empty place: with 32 nodes, 64
    // places are fewer than the 66 needed and the index grows to 128. This comes before the probe
    // because the mask changes with the size.
    if (index.size() < 2 * nodes.size() + 2)
        rebuild_index(std::bit_ceil(std::max<std::size_t>(2 * nodes.size() + 2, 64)));
    const std::size_t mask = index.size() - 1;
    std::size_t p = node_hash(node) & mask;
    for (;;) {
        std::uint32_t at = index[p];
        if (at == kNoNode) break;
        if (same_key(nodes[at], node)) return at;
        p = (p + 1) & mask;
    }
    // kNoNode is reserved, so the last usable index is kNoNode - 1.
    if (nodes.size() >= kNoNode)
        throw std::length_error("the expression graph is full: an arena holds at most 4294967295 nodes");
    // The node goes in before its index entry, so a failed allocation leaves no entry pointing
    // past the end.
    nodes.push_back(node);
    const auto id = static_cast<NodeId>(nodes.size() - 1);
    index[p] = id;
    return id;
}

NodeId Builder<double>::constant(double value) {
    Node n;
    n.op = Op::constant;
    n.value = value;
    return intern(n);
}

NodeId Builder<double>::seed(std::uint32_t ordinal) {
    Node n;
    n.op = Op::seed;
    n.slot = ordinal;
    return intern(n);
}

bool Builder<double>::holds(Condition condition, NodeId a, NodeId b) const noexcept {
    auto is_div_over = [&](NodeId d, NodeId over) {
        return d != kNoNode && nodes[d].op == Op::div && nodes[d].b == over;
    };
    switch (condition) {
        case Condition::a_is_0: return is_constant(a, 0.0);
        case Condition::b_is_0: return is_constant(b, 0.0);
        case Condition::a_is_1: return is_constant(a, 1.0);
        case Condition::b_is_1: return is_constant(b, 1.0);
        // Comparing ids is enough: operands built separately but equal were interned to the same
        // node.
        case Condition::same_operands: return a == b;
        case Condition::b_is_2: return is_constant(b, 2.0);
        case Condition::a_is_div_by_b: return is_div_over(a, b);
        case Condition::b_is_div_by_a: return is_div_over(b, a);
        case Condition::a_is_neg: return a != kNoNode && nodes[a].op == Op::neg;
    }
    return false;
}

std::optional<NodeId> Builder<double>::apply_action(Action action, NodeId a, NodeId b) {
    switch (action) {
        case Action::zero: return constant(0.0);
        case Action::one: return constant(1.0);
        case Action::a: return a;
        case Action::b: return b;
        case Action::dividend_of_a:
            if (nodes[a].op == Op::div && nodes[a].b == b) return nodes[a].a;
            return std::nullopt;
        case Action::dividend_of_b:
            if (nodes[b].op == Op::div && nodes[b].b == a) return nodes[b].a;
            return std::nullopt;
        case Action::operand_of_a: return nodes[a].a;
        // Goes back through make_node() so that x ^ 2 and a handwritten x * x end up as the same
        // node. The base is not a constant here, as simplify() would have folded it with the 2.
        case Action::square_a: return make_node(Op::mul, a, a);
    }
    return std::nullopt;
}

// Gives the id of a simpler equivalent, or nullopt when the node has to be built. Folding comes
// first, so 2 * 3 becomes the constant 6 before any rule is looked at.
std::optional<NodeId> Builder<double>::simplify(Op op, NodeId a, NodeId b) {
    const auto r = arity(op);
    if (r == 1 && a != kNoNode && nodes[a].op == Op::constant)
        return constant(apply_unary(op, nodes[a].value));
    if (r == 2 && a != kNoNode && b != kNoNode && nodes[a].op == Op::constant &&
        nodes[b].op == Op::constant)
        return constant(apply_binary(op, nodes[a].value, nodes[b].value));
    const Group group = info(op).group;
    if (group == Group::none) return std::nullopt;
    for (const Rule& rule : rewrite_rules)
        if (rule.group == group && holds(rule.condition, a, b)) return apply_action(rule.action, a, b);
    return std::nullopt;
}

// A third operand marks a selection: a is the condition, b and c the two branches. Equal branches
// make the condition irrelevant, and a constant condition picks its branch at once, so neither
// case adds a node.
NodeId Builder<double>::make_node(Op op, NodeId a, NodeId b, NodeId c) {
    if (c != kNoNode) {
        if (b == c) return c;
        if (nodes[a].op == Op::constant) return select_true(nodes[a].value) ? b : c;
        Node n;
        n.op = op;
        n.a = a;
        n.b = b;
        n.c = c;
        return intern(n);
    }
    if (auto s = simplify(op, a, b)) return *s;
    // Puts the smaller id first, so that operands 5, 2 and 2, 5 intern to one node. The rules
    // above have a row for each side where it matters and need no ordering.
    if (info(op).commutative && b != kNoNode && b < a) std::swap(a, b);
    Node n;
    n.op = op;
    n.a = a;
    n.b = b;
    return intern(n);
}

// Finds or creates the var node of a name. The sorted names and the names kept aside are both
// searched first, so a name never gets a second node.
NodeId Builder<double>::symbol(std::string_view name) {
    auto it = std::lower_bound(names.begin(), names.end(), name,
                               [](const std::string& s, std::string_view v) { return std::string_view(s) < v; });
    const auto p = static_cast<std::size_t>(it - names.begin());
    if (it != names.end() && *it == name) return symbols[p];
    if (auto kept = pending_.find(name); kept != pending_.end()) return kept->second;
    if (sealed_) return kNoNode;
    Node n;
    n.op = Op::var;
    // A name that sorts after every other one takes the next rank as it is;
    // any other is kept aside, with an ordinal no var node has, until settle().
    const bool last = pending_.empty() && it == names.end();
    // With a and c in the list, a new b is kept aside with slot 2. A following d gets slot 3 and
    // is kept aside too, although it sorts last, because the list stays as it is while anything is
    // pending. settle() then numbers a, b, c, d from 0 to 3.
    n.slot = static_cast<std::uint32_t>(names.size() + pending_.size());
    const NodeId id = intern(n);
    if (last) {
        names.emplace_back(name);
        symbols.push_back(id);
    } else {
        pending_.emplace(std::string(name), id);
    }
    return id;
}

// Merges two sorted sequences, the list and the names kept aside, moving the strings across. No
// name is in both, so the strict comparison leaves no ties to decide.
void Builder<double>::settle() {
    if (pending_.empty()) return;
    const std::size_t count = names.size() + pending_.size();
    std::vector<std::string> merged;
    std::vector<NodeId> ids;
    merged.reserve(count);
    ids.reserve(count);
    // Nothing below allocates: a failure above leaves the arena as it was.
    std::size_t i = 0;
    while (!pending_.empty()) {
        auto kept = pending_.extract(pending_.begin());
        for (; i < names.size() && names[i] < kept.key(); ++i) {
            merged.push_back(std::move(names[i]));
            ids.push_back(symbols[i]);
        }
        merged.push_back(std::move(kept.key()));
        ids.push_back(kept.mapped());
    }
    for (; i < names.size(); ++i) {
        merged.push_back(std::move(names[i]));
        ids.push_back(symbols[i]);
    }
    // Only slots change; node ids stay, so expressions that refer to these nodes remain valid. The
    // hash index still has the var nodes where their old slots put them, which symbol() does not
    // mind because it finds existing vars by name.
    for (std::size_t k = 0; k < ids.size(); ++k) nodes[ids[k]].slot = static_cast<std::uint32_t>(k);
    names.swap(merged);
    symbols.swap(ids);
}

ArenaPtr current_arena() { return tls_current; }

// Scopes must end in the reverse order of their creation and on the thread that made them, since
// each one restores what it found in that thread's pointer.
ArenaScope::ArenaScope(ArenaPtr arena) : previous_(std::move(tls_current)) {
    tls_current = std::move(arena);
}

ArenaScope::~ArenaScope() { tls_current = std::move(previous_); }

}  // namespace kiv::rt
