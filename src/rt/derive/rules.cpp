/*
 * Evaluates an operation's derivative rule term by term through the expression combinators. A term
 * reads leaves or earlier results in value_, so evaluation runs in index order, and contributions
 * taken from one run share their common terms.
 */
#include "rt/derive/rules.hpp"

namespace kiv::rt::detail {

using derivative::Leaf;
using derivative::TermKind;

RuleRun::RuleRun(Op op, const Expr& p, const Expr& node, const Expr& operand0, const Expr& operand1)
    : rule_(info(op).derivative) {
    leaves_[static_cast<std::size_t>(Leaf::p)] = p;
    leaves_[static_cast<std::size_t>(Leaf::x)] = operand0;
    leaves_[static_cast<std::size_t>(Leaf::fx)] = node;
    leaves_[static_cast<std::size_t>(Leaf::a)] = operand0;
    leaves_[static_cast<std::size_t>(Leaf::b)] = operand1;
}

Expr RuleRun::to(std::size_t k) {
    const std::uint8_t target = rule_.to[k];
    // done_ persists between calls: if to(0) targets term 2 and to(1) term 4, the second call
    // evaluates only terms 3 and 4.
    for (; done_ <= target; ++done_) value_[done_] = eval(rule_.term[done_]);
    return value_[target];
}

Expr RuleRun::eval(const derivative::Term& t) const {
    const auto& o = t.operand;
    switch (t.kind) {
        case TermKind::leaf: return leaves_[static_cast<std::size_t>(t.leaf)];
        case TermKind::literal: return Expr::lit(t.value);
        case TermKind::sub: return sub(value_[o[0]], value_[o[1]]);
        case TermKind::op: break;
    }
    const std::uint64_t n = arity(t.op);
    if (n == 1) return unary(t.op, value_[o[0]]);
    if (n == 2) return binary(t.op, value_[o[0]], value_[o[1]]);
    return select(value_[o[0]], value_[o[1]], value_[o[2]]);
}

Expr unary_partial(Op op, const Expr& p, const Expr& x, const Expr& fx) {
    return RuleRun(op, p, fx, x, Expr::lit(0.0)).to(0);
}

std::pair<Expr, Expr> binary_partials(Op op, const Expr& p, const Expr& a, const Expr& b) {
    // The operation's node is not given here, so leaf fx reads as literal 0 and the rule must not
    // depend on it.
    RuleRun run(op, p, Expr::lit(0.0), a, b);
    const Expr to_a = run.to(0);
    const Expr to_b = run.to(1);
    return {to_a, to_b};
}

}  // namespace kiv::rt::detail
