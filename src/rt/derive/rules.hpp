#pragma once
// The derivative rules of the operation table, evaluated into an arena.
#include <array>
#include <cstdint>
#include <utility>

#include "kiv/derivative.hpp"
#include "rt/expr.hpp"

namespace kiv::rt::detail {

// One application of an operation's rule. Terms are evaluated in their order
// through the expression combinators, each once, as far as the contribution
// asked for needs, so a caller that accumulates one contribution before it
// asks for the next sees the nodes of both appended in that order.
class RuleRun {
public:
    // p: the incoming derivative; node: the operation's node; operands: its operands.
    RuleRun(Op op, const Expr& p, const Expr& node, const Expr& operand0, const Expr& operand1);

    // The contribution of p to operand k (the rule gives one).
    Expr to(std::size_t k);

private:
    Expr eval(const derivative::Term& t) const;

    const derivative::Rule& rule_;
    std::array<Expr, derivative::leaf_count> leaves_;
    std::array<Expr, derivative::max_terms> value_;
    std::uint8_t done_ = 0;
};

// p times the derivative of op at x; fx is the node of op applied to x.
Expr unary_partial(Op op, const Expr& p, const Expr& x, const Expr& fx);

// The contributions of p to operand 0 and to operand 1.
std::pair<Expr, Expr> binary_partials(Op op, const Expr& p, const Expr& a, const Expr& b);

// The reverse step of node i with adjoint p: accumulate(operand, contribution)
// for each operand its rule reaches. Both contributions of a two-operand
// operation are built before either is accumulated; a select's are
// accumulated one by one.
template <class Accumulate>
void propagate(Arena& arena, NodeId i, NodeId p, Accumulate&& accumulate) {
    const Node node = arena.nodes[i];  // copy: the arena grows below
    const Operands operand = operands(node);
    if (operand.count == 0) return;
    RuleRun rule(node.op, Expr::graph(&arena, p), Expr::graph(&arena, i), Expr::graph(&arena, node.a),
                 operand.count > 1 ? Expr::graph(&arena, node.b) : Expr::lit(0.0));
    if (operand.count == 2) {
        const Expr to_a = rule.to(0);
        const Expr to_b = rule.to(1);
        accumulate(node.a, to_a);
        accumulate(node.b, to_b);
        return;
    }
    for (std::size_t k = 0; k < operand.count; ++k)
        if (info(node.op).derivative.to[k] != derivative::no_term) accumulate(operand.id[k], rule.to(k));
}

}  // namespace kiv::rt::detail
