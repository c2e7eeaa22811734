// Reverse (adjoint) construction of derivative nodes, and the plans built on
// it. The walk visits the nodes that receive an adjoint, highest index first,
// in one loop: no recursion, so chains of any length work.
#include <algorithm>

#include "rt/derive/plans.hpp"
#include "rt/derive/rules.hpp"

namespace kiv::rt::detail {

namespace {

bool is_zero_node(const Arena& arena, NodeId n) { return arena.is_constant(n, 0.0); }

Expr as_expr(Arena& arena, NodeId n) { return Expr::graph(&arena, n); }

}  // namespace

ReverseSweep::ReverseSweep(Arena& arena) : arena_(arena) {}

const std::vector<SparseEntry>& ReverseSweep::gradient(NodeId root) {
    arena_.seal();
    const Adjoint one{root, arena_.constant(1.0)};
    return pullback({&one, 1});
}

const std::vector<SparseEntry>& ReverseSweep::pullback(std::span<const Adjoint> start) {
    entries_.clear();
    if (adjoint_.size() < arena_.size()) adjoint_.resize(arena_.size(), kNoNode);
    // Every node that receives an adjoint has a lower index than the node that
    // gives it, so a max-heap of the receivers visits them in the descending
    // order of a walk over all nodes, and builds the same nodes in the same order.
    auto& heap = heap_;
    heap.clear();
    auto set = [&](NodeId k, NodeId value) {
        if (adjoint_[k] == kNoNode) {
            heap.push_back(k);
            std::push_heap(heap.begin(), heap.end());
        }
        adjoint_[k] = value;
    };
    auto accumulate = [&](NodeId k, const Expr& e) {
        const NodeId node = node_in(arena_, e);
        if (is_zero_node(arena_, node)) return;
        set(k, adjoint_[k] == kNoNode ? node : arena_.make_node(Op::add, adjoint_[k], node));
    };
    for (const Adjoint& a : start)
        if (arena_[a.at].op != Op::constant) accumulate(a.at, as_expr(arena_, a.value));

    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end());
        const NodeId i = heap.back();
        heap.pop_back();
        const NodeId p = adjoint_[i];
        adjoint_[i] = kNoNode;  // read once: the scratch is clean for the next root
        if (is_zero_node(arena_, p)) continue;
        const Node& node = arena_.nodes[i];
        if (node.op == Op::var) {
            // The symbol's own node (the last of its slot in a stored arena).
            if (node.slot < arena_.names.size() && node.slot < arena_.symbols.size() && arena_.symbols[node.slot] == i)
                entries_.push_back({node.slot, p});
            continue;
        }
        propagate(arena_, i, p, accumulate);
    }
    // The zero node is made here, after the sweep's nodes, whether or not the
    // caller needs it, so the arena grows the same for every caller.
    zero_ = arena_.constant(0.0);
    std::sort(entries_.begin(), entries_.end(),
              [](const SparseEntry& a, const SparseEntry& b) { return a.slot < b.slot; });
    return entries_;
}

std::vector<NodeId> gradient_of(Arena& arena, NodeId root) {
    ReverseSweep sweep(arena);
    const auto& entries = sweep.gradient(root);
    std::vector<NodeId> out(arena.names.size(), sweep.zero());
    for (const SparseEntry& e : entries) out[e.slot] = e.node;
    return out;
}

Expr seed_dot(Arena& arena, const std::vector<NodeId>& nodes) {
    arena.seal();
    Expr sum = Expr::lit(0.0);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const Expr s = as_expr(arena, arena.seed(static_cast<std::uint32_t>(i)));
        sum = binary(Op::add, sum, binary(Op::mul, s, as_expr(arena, nodes[i])));
    }
    return sum;
}

JacobianPattern jacobian_pattern(Arena& arena, const std::vector<NodeId>& outputs) {
    JacobianPattern jp;
    jp.value = outputs;
    jp.zero = arena.constant(0.0);
    jp.pattern.rowptr.push_back(0);
    jp.pattern.columns = arena.names.size();
    ReverseSweep sweep(arena);
    for (NodeId o : outputs) {
        for (const SparseEntry& e : sweep.gradient(o))
            if (!arena.is_constant(e.node, 0.0)) {
                jp.partial.push_back(e.node);
                jp.pattern.col.push_back(e.slot);
            }
        jp.pattern.rowptr.push_back(jp.partial.size());
    }
    return jp;
}

JacobianPattern jacobian_pattern_of_plans(Arena& arena, const std::vector<HessianPlan>& plans) {
    JacobianPattern jp;
    jp.zero = arena.constant(0.0);
    jp.pattern.rowptr.push_back(0);
    jp.pattern.columns = arena.names.size();
    for (const HessianPlan& plan : plans) {
        jp.value.push_back(plan.value);
        // A sweep's entries are never zero constants; every other symbol's is.
        for (std::uint32_t j = 0; j < plan.partial.size(); ++j)
            if (!is_zero_node(arena, plan.partial[j])) {
                jp.partial.push_back(plan.partial[j]);
                jp.pattern.col.push_back(j);
            }
        jp.pattern.rowptr.push_back(jp.partial.size());
    }
    return jp;
}

ProductRecord vjp_record(Arena& arena, const std::vector<NodeId>& outputs) {
    ProductRecord r;
    r.value = outputs;
    const NodeId root = node_in(arena, seed_dot(arena, outputs));
    r.product = gradient_of(arena, root);
    return r;
}

HvpRecord hvp_record(Arena& arena, NodeId output) {
    HvpRecord r;
    r.value = output;
    r.partial = gradient_of(arena, output);
    const NodeId d = node_in(arena, seed_dot(arena, r.partial));
    r.product = gradient_of(arena, d);
    return r;
}

}  // namespace kiv::rt::detail
