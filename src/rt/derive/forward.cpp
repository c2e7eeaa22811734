// Forward (tangent) construction of derivative nodes: a tangent for each
// symbol (for an equation, one seed per symbol), and the tangent of every node
// the outputs need, in ascending index.
#include "rt/derive/plans.hpp"
#include "rt/derive/rules.hpp"
#include "rt/reach.hpp"

namespace kiv::rt::detail {

std::vector<NodeId> add_tangents(Arena& arena, const std::vector<NodeId>& outputs) {
    arena.seal();
    const std::size_t nsym = arena.names.size();
    std::vector<NodeId> seeds(nsym);
    for (std::size_t j = 0; j < nsym; ++j) seeds[j] = arena.seed(static_cast<std::uint32_t>(j));
    return tangents_along(arena, outputs, seeds);
}

std::vector<NodeId> tangents_along(Arena& arena, const std::vector<NodeId>& outputs,
                                   const std::vector<NodeId>& symbol_tangent) {
    const std::size_t n = arena.size();
    const std::vector<bool> marked = reachable(arena, outputs, n);
    const NodeId zero = arena.constant(0.0);
    std::vector<NodeId> tangent(n, zero);
    const Expr one = Expr::lit(1.0);
    auto as_expr = [&](NodeId k) { return Expr::graph(&arena, k); };
    auto t = [&](NodeId k) { return as_expr(tangent[k]); };
    for (std::size_t i = 0; i < n; ++i) {
        if (!marked[i]) continue;
        const Node node = arena.nodes[i];  // copy: the arena grows below
        Expr result = Expr::lit(0.0);
        switch (arity(node.op)) {
            case 0:
                if (node.op == Op::var && symbol_tangent[node.slot] != kNoNode)
                    result = as_expr(symbol_tangent[node.slot]);
                break;
            case 1:
                result = binary(Op::mul, unary_partial(node.op, one, as_expr(node.a), as_expr(static_cast<NodeId>(i))),
                                t(node.a));
                break;
            case 2: {
                auto [d0, d1] = binary_partials(node.op, one, as_expr(node.a), as_expr(node.b));
                // Sequenced: as arguments of one call the two products could be built in either order.
                const Expr first = binary(Op::mul, d0, t(node.a));
                const Expr second = binary(Op::mul, d1, t(node.b));
                result = binary(Op::add, first, second);
                break;
            }
            case 3:
                // A select's tangent is the chosen branch's.
                result = select(as_expr(node.a), t(node.b), t(node.c));
                break;
        }
        tangent[i] = node_in(arena, result);
    }
    std::vector<NodeId> out;
    out.reserve(outputs.size());
    for (NodeId o : outputs) out.push_back(tangent[o]);
    return out;
}

ProductRecord jvp_record(Arena& arena, const std::vector<NodeId>& outputs) {
    ProductRecord r;
    r.value = outputs;
    r.product = add_tangents(arena, outputs);
    return r;
}

}  // namespace kiv::rt::detail
