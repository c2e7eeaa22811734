// Reverse (adjoint) construction of derivative nodes, and the plans built on
// it. The walk visits node indices in one loop: no recursion, so chains of any
// length work.
#include "rt/derive/plans.hpp"
#include "rt/derive/rules.hpp"

namespace kiv::rt::detail {

namespace {

bool is_zero_node(const Arena& arena, NodeId n) { return arena.is_constant(n, 0.0); }

Expr as_expr(Arena& arena, NodeId n) { return Expr::graph(&arena, n); }

}  // namespace

std::vector<NodeId> gradient_of(Arena& arena, NodeId root) {
    arena.seal();
    const std::size_t n = arena.size();
    std::vector<NodeId> adjoint(n, kNoNode);
    adjoint[root] = arena.constant(1.0);

    auto accumulate = [&](NodeId k, const Expr& e) {
        const NodeId node = node_in(arena, e);
        if (is_zero_node(arena, node)) return;
        if (adjoint[k] == kNoNode)
            adjoint[k] = node;
        else
            adjoint[k] = arena.make_node(Op::add, adjoint[k], node);
    };

    for (std::size_t i = n; i-- > 0;) {
        const NodeId p = adjoint[i];
        if (p == kNoNode || is_zero_node(arena, p)) continue;
        const Node node = arena.nodes[i];  // copy: the arena grows below
        const Operands operand = operands(node);
        if (operand.count == 0) continue;
        RuleRun rule(node.op, as_expr(arena, p), as_expr(arena, static_cast<NodeId>(i)), as_expr(arena, node.a),
                     operand.count > 1 ? as_expr(arena, node.b) : Expr::lit(0.0));
        if (operand.count == 2) {
            // Both contributions of a two-operand operation are built before
            // either is accumulated; a select's are accumulated one by one.
            const Expr to_a = rule.to(0);
            const Expr to_b = rule.to(1);
            accumulate(node.a, to_a);
            accumulate(node.b, to_b);
            continue;
        }
        for (std::size_t k = 0; k < operand.count; ++k)
            if (info(node.op).derivative.to[k] != derivative::no_term) accumulate(operand.id[k], rule.to(k));
    }

    const NodeId zero = arena.constant(0.0);
    std::vector<NodeId> out(arena.names.size(), kNoNode);
    for (std::size_t i = 0; i < n; ++i)
        if (arena.nodes[i].op == Op::var && arena.nodes[i].slot < out.size())
            out[arena.nodes[i].slot] = adjoint[i] == kNoNode ? zero : adjoint[i];
    for (NodeId& o : out)
        if (o == kNoNode) o = zero;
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
    for (NodeId o : outputs) {
        const auto g = gradient_of(arena, o);
        for (std::uint32_t j = 0; j < g.size(); ++j)
            if (!arena.is_constant(g[j], 0.0)) {
                jp.partial.push_back(g[j]);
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
