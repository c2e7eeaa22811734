// Reverse (adjoint) and forward (tangent) construction of derivative nodes.
// Both walk node indices in one loop: no recursion, so chains of any length work.
#include "rt/derive/plans.hpp"
#include "rt/derive/rules.hpp"

namespace kiv::rt::detail {

namespace {

bool is_zero_node(const Arena& arena, NodeId n) { return arena.is_constant(n, 0.0); }

Expr as_expr(Arena& arena, NodeId n) { return Expr::graph(&arena, n); }

}  // namespace

std::vector<NodeId> gradient_of(Arena& arena, NodeId root) {
    arena.sealed = true;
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
        const NodeId p_node = adjoint[i];
        if (p_node == kNoNode || is_zero_node(arena, p_node)) continue;
        const Node node = arena.nodes[i];  // copy: the arena grows below
        const Expr p = as_expr(arena, p_node);
        switch (arity(node.op)) {
            case 0: break;
            case 1:
                accumulate(node.a, unary_partial(node.op, p, as_expr(arena, node.a),
                                                 as_expr(arena, static_cast<NodeId>(i))));
                break;
            case 2: {
                auto [da, db] = binary_partials(node.op, p, as_expr(arena, node.a), as_expr(arena, node.b));
                accumulate(node.a, da);
                accumulate(node.b, db);
                break;
            }
            default: {
                const Expr c = as_expr(arena, node.a);
                accumulate(node.b, select(c, p, Expr::lit(0.0)));
                accumulate(node.c, select(c, Expr::lit(0.0), p));
                break;
            }
        }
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
    Expr sum = Expr::lit(0.0);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const Expr s = as_expr(arena, arena.seed(static_cast<std::uint32_t>(i)));
        sum = binary(Op::add, sum, binary(Op::mul, s, as_expr(arena, nodes[i])));
    }
    return sum;
}

std::vector<NodeId> add_tangents(Arena& arena, const std::vector<NodeId>& outputs) {
    arena.sealed = true;
    const std::size_t nsym = arena.names.size();
    std::vector<NodeId> seeds(nsym);
    for (std::size_t j = 0; j < nsym; ++j) seeds[j] = arena.seed(static_cast<std::uint32_t>(j));

    const std::size_t n = arena.size();
    std::vector<bool> marked(n, false);
    for (NodeId o : outputs) marked[o] = true;
    for (std::size_t i = n; i-- > 0;) {
        if (!marked[i]) continue;
        const Node& node = arena.nodes[i];
        const NodeId ops[3] = {node.a, node.b, node.c};
        for (std::uint32_t k = 0; k < arity(node.op); ++k) marked[ops[k]] = true;
    }

    const NodeId zero = arena.constant(0.0);
    std::vector<NodeId> tangent(n, zero);
    const Expr one = Expr::lit(1.0);
    for (std::size_t i = 0; i < n; ++i) {
        if (!marked[i]) continue;
        const Node node = arena.nodes[i];
        auto t = [&](NodeId k) { return as_expr(arena, tangent[k]); };
        Expr result = Expr::lit(0.0);
        switch (arity(node.op)) {
            case 0:
                if (node.op == Op::var) result = as_expr(arena, seeds[node.slot]);
                break;
            case 1:
                result = binary(Op::mul,
                                unary_partial(node.op, one, as_expr(arena, node.a), as_expr(arena, static_cast<NodeId>(i))),
                                t(node.a));
                break;
            case 2: {
                auto [d0, d1] = binary_partials(node.op, one, as_expr(arena, node.a), as_expr(arena, node.b));
                // Sequenced: as arguments of one call the two products could be built in either order.
                const Expr first = binary(Op::mul, d0, t(node.a));
                const Expr second = binary(Op::mul, d1, t(node.b));
                result = binary(Op::add, first, second);
                break;
            }
            default:
                result = select(as_expr(arena, node.a), t(node.b), t(node.c));
                break;
        }
        tangent[i] = node_in(arena, result);
    }
    std::vector<NodeId> out;
    out.reserve(outputs.size());
    for (NodeId o : outputs) out.push_back(tangent[o]);
    return out;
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
    arena.sealed = true;
    ProductRecord r;
    r.value = outputs;
    const NodeId root = node_in(arena, seed_dot(arena, outputs));
    r.product = gradient_of(arena, root);
    return r;
}

ProductRecord jvp_record(Arena& arena, const std::vector<NodeId>& outputs) {
    ProductRecord r;
    r.value = outputs;
    r.product = add_tangents(arena, outputs);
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
