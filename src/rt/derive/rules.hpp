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

}  // namespace kiv::rt::detail
