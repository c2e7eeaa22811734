#include "rt/derive/rules.hpp"

#include <array>

namespace kiv::rt::detail {

namespace {

Expr L(double v) { return Expr::lit(v); }
Expr neg(const Expr& a) { return unary(Op::neg, a); }
Expr un(Op op, const Expr& a) { return unary(op, a); }
Expr add(const Expr& a, const Expr& b) { return binary(Op::add, a, b); }
Expr mul(const Expr& a, const Expr& b) { return binary(Op::mul, a, b); }
Expr div(const Expr& a, const Expr& b) { return binary(Op::div, a, b); }
Expr pow(const Expr& a, const Expr& b) { return binary(Op::pow, a, b); }
Expr le(const Expr& a, const Expr& b) { return binary(Op::le, a, b); }
Expr hyp(const Expr& a, const Expr& b) { return binary(Op::hypot, a, b); }
// Every rule builds its operands in the order they are written, one statement
// each: two node-making calls as arguments of one call would run in whichever
// order the compiler picks, and the new nodes would be numbered accordingly.

// 1 exactly when e is +0 or -0, else 0 (NaN included).
Expr is_zero(const Expr& e) {
    const Expr below = le(e, L(0.0));
    const Expr above = le(L(0.0), e);
    return mul(below, above);
}
// (1 - x)(1 + x), the guarded form of 1 - x^2.
Expr one_minus_sq(const Expr& x) {
    const Expr minus = sub(L(1.0), x);
    const Expr plus = add(L(1.0), x);
    return mul(minus, plus);
}

using UnaryRule = Expr (*)(const Expr& p, const Expr& x, const Expr& fx);
using BinaryRule = std::pair<Expr, Expr> (*)(const Expr& p, const Expr& a, const Expr& b);

struct UnaryRow {
    Op op;
    UnaryRule rule;
};
struct BinaryRow {
    Op op;
    BinaryRule rule;
};

// One row per arity-1 operation.
const std::array<UnaryRow, 21> unary_rules{{
    {Op::neg, [](const Expr& p, const Expr&, const Expr&) { return neg(p); }},
    {Op::abs, [](const Expr& p, const Expr& x, const Expr&) { return mul(p, un(Op::sign, x)); }},
    {Op::sign, [](const Expr&, const Expr&, const Expr&) { return L(0.0); }},
    {Op::sin, [](const Expr& p, const Expr& x, const Expr&) { return mul(p, un(Op::cos, x)); }},
    {Op::cos, [](const Expr& p, const Expr& x, const Expr&) { return mul(p, neg(un(Op::sin, x))); }},
    {Op::exp, [](const Expr& p, const Expr&, const Expr& fx) { return mul(p, fx); }},
    {Op::tan, [](const Expr& p, const Expr&, const Expr& fx) { return mul(p, add(L(1.0), mul(fx, fx))); }},
    {Op::log, [](const Expr& p, const Expr& x, const Expr&) { return mul(p, div(L(1.0), x)); }},
    {Op::log10,
     [](const Expr& p, const Expr& x, const Expr&) {
         return mul(p, div(L(1.0), mul(x, L(2.302585092994046))));
     }},
    {Op::sqrt, [](const Expr& p, const Expr&, const Expr& fx) { return mul(p, div(L(1.0), mul(L(2.0), fx))); }},
    {Op::cbrt,
     [](const Expr& p, const Expr&, const Expr& fx) { return mul(p, div(L(1.0), mul(mul(L(3.0), fx), fx))); }},
    {Op::asin,
     [](const Expr& p, const Expr& x, const Expr&) { return mul(p, div(L(1.0), un(Op::sqrt, one_minus_sq(x)))); }},
    {Op::acos,
     [](const Expr& p, const Expr& x, const Expr&) { return mul(p, div(L(-1.0), un(Op::sqrt, one_minus_sq(x)))); }},
    {Op::atan, [](const Expr& p, const Expr& x, const Expr&) { return mul(p, div(L(1.0), add(L(1.0), mul(x, x)))); }},
    {Op::sinh, [](const Expr& p, const Expr& x, const Expr&) { return mul(p, un(Op::cosh, x)); }},
    {Op::cosh, [](const Expr& p, const Expr& x, const Expr&) { return mul(p, un(Op::sinh, x)); }},
    {Op::tanh, [](const Expr& p, const Expr&, const Expr& fx) { return mul(p, sub(L(1.0), mul(fx, fx))); }},
    {Op::asinh,
     [](const Expr& p, const Expr& x, const Expr&) {
         return mul(p, div(L(1.0), un(Op::sqrt, add(mul(x, x), L(1.0)))));
     }},
    {Op::acosh,
     [](const Expr& p, const Expr& x, const Expr&) {
         const Expr below = un(Op::sqrt, sub(x, L(1.0)));
         const Expr above = un(Op::sqrt, add(x, L(1.0)));
         return mul(p, div(L(1.0), mul(below, above)));
     }},
    {Op::atanh, [](const Expr& p, const Expr& x, const Expr&) { return mul(p, div(L(1.0), one_minus_sq(x))); }},
    {Op::erf,
     [](const Expr& p, const Expr& x, const Expr&) {
         return mul(p, mul(L(1.1283791670955126), un(Op::exp, neg(mul(x, x)))));
     }},
}};

// One row per arity-2 operation.
const std::array<BinaryRow, 10> binary_rules{{
    {Op::add, [](const Expr& p, const Expr&, const Expr&) { return std::pair{p, p}; }},
    {Op::mul,
     [](const Expr& p, const Expr& a, const Expr& b) {
         const Expr to_a = mul(p, b);
         const Expr to_b = mul(a, p);
         return std::pair{to_a, to_b};
     }},
    {Op::div,
     [](const Expr& p, const Expr& a, const Expr& b) {
         const Expr to_a = div(p, b);
         const Expr minus_p = neg(p);
         const Expr quotient = div(a, b);
         const Expr to_b = div(mul(minus_p, quotient), b);
         return std::pair{to_a, to_b};
     }},
    {Op::pow,
     [](const Expr& p, const Expr& a, const Expr& b) {
         // Z: 0^0, where b * a^(b-1) would be 0 * inf. W: a zero base with a zero
         // power, where a^b * ln a would be 0 * -inf. 0^0 is 1, not 0, so W misses
         // it and Z guards the exponent's partial there too (W and Z never both hold).
         const Expr zero_a = is_zero(a);
         const Expr zero_b = is_zero(b);
         const Expr Z = mul(zero_a, zero_b);
         const Expr p_b = mul(p, b);
         const Expr lowered = pow(a, add(b, L(-1.0)));
         const Expr to_a = select(Z, L(0.0), mul(p_b, lowered));
         const Expr fx = pow(a, b);
         const Expr zero_fx = is_zero(fx);
         const Expr W = mul(zero_a, zero_fx);
         const Expr guard = add(W, Z);
         const Expr p_fx = mul(p, fx);
         const Expr log_a = un(Op::log, a);
         const Expr to_b = select(guard, L(0.0), mul(p_fx, log_a));
         return std::pair{to_a, to_b};
     }},
    {Op::atan2,
     [](const Expr& p, const Expr& a, const Expr& b) {
         const Expr h = hyp(b, a);
         const Expr to_a = div(mul(p, div(b, h)), h);
         const Expr minus_p = neg(p);
         const Expr quotient = div(a, h);
         const Expr to_b = div(mul(minus_p, quotient), h);
         return std::pair{to_a, to_b};
     }},
    {Op::hypot,
     [](const Expr& p, const Expr& a, const Expr& b) {
         const Expr h = hyp(a, b);
         const Expr to_a = mul(p, div(a, h));
         const Expr to_b = mul(p, div(b, h));
         return std::pair{to_a, to_b};
     }},
    {Op::max,
     [](const Expr& p, const Expr& a, const Expr& b) {
         const Expr s = un(Op::sign, sub(a, b));
         const Expr to_a = mul(p, div(add(L(1.0), s), L(2.0)));
         const Expr to_b = mul(p, div(sub(L(1.0), s), L(2.0)));
         return std::pair{to_a, to_b};
     }},
    {Op::min,
     [](const Expr& p, const Expr& a, const Expr& b) {
         const Expr s = un(Op::sign, sub(a, b));
         const Expr to_a = mul(p, div(sub(L(1.0), s), L(2.0)));
         const Expr to_b = mul(p, div(add(L(1.0), s), L(2.0)));
         return std::pair{to_a, to_b};
     }},
    {Op::lt, [](const Expr&, const Expr&, const Expr&) { return std::pair{L(0.0), L(0.0)}; }},
    {Op::le, [](const Expr&, const Expr&, const Expr&) { return std::pair{L(0.0), L(0.0)}; }},
}};

template <class Row, std::size_t N>
constexpr auto index_rules(const std::array<Row, N>& rows) {
    std::array<decltype(Row::rule), op_count> by_op{};
    for (const Row& r : rows) by_op[static_cast<std::size_t>(r.op)] = r.rule;
    return by_op;
}

const auto unary_by_op = index_rules(unary_rules);
const auto binary_by_op = index_rules(binary_rules);

}  // namespace

Expr unary_partial(Op op, const Expr& p, const Expr& x, const Expr& fx) {
    auto rule = unary_by_op[static_cast<std::size_t>(op)];
    return rule ? rule(p, x, fx) : L(0.0);
}

std::pair<Expr, Expr> binary_partials(Op op, const Expr& p, const Expr& a, const Expr& b) {
    auto rule = binary_by_op[static_cast<std::size_t>(op)];
    return rule ? rule(p, a, b) : std::pair{L(0.0), L(0.0)};
}

}  // namespace kiv::rt::detail
