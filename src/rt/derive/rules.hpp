#pragma once
// Derivative rules of every operation, and the expression arithmetic they use.
#include <utility>

#include "rt/expr.hpp"

namespace kiv::rt::detail {

// p times the derivative of op at x; fx is the node of op applied to x.
Expr unary_partial(Op op, const Expr& p, const Expr& x, const Expr& fx);

// The contributions of p to operand 0 and to operand 1.
std::pair<Expr, Expr> binary_partials(Op op, const Expr& p, const Expr& a, const Expr& b);

}  // namespace kiv::rt::detail
