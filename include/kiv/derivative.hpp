#pragma once
// Derivative rules as data. The rule of an operation gives, for each of its
// operands, the contribution of an incoming derivative p: a small term graph
// over the leaves p, x (the operand of a one-operand operation), fx (the
// operation's own node), a and b (operands 0 and 1) and literals, combined
// with operations and the subtraction of the expression layer.
//
// A rule is written as nested calls, e.g. mul(p, cos(x)), and kept as its
// terms in post-order, left operand first, a term used twice being one term.
// Derivative construction evaluates the terms in that order through the
// expression combinators, so the nodes a rule appends are numbered in the
// order its terms are listed. Only constants are built here: the companion
// library reads the same rows without any of the engine's code.
#include <array>
#include <bit>
#include <cstdint>
#include <initializer_list>

#include "kiv/op_codes.hpp"

namespace kiv::rt::derivative {

enum class Leaf : std::uint8_t { p = 0, x = 1, fx = 2, a = 3, b = 4 };
inline constexpr std::size_t leaf_count = 5;

enum class TermKind : std::uint8_t {
    leaf = 0,     // one of the leaves
    literal = 1,  // a number
    op = 2,       // an operation of as many earlier terms as its arity
    sub = 3,      // the expression layer's subtraction of two earlier terms
};

inline constexpr std::size_t max_terms = 32;
inline constexpr std::uint8_t no_term = 0xFF;

struct Term {
    TermKind kind = TermKind::literal;
    Leaf leaf = Leaf::p;
    Op op = Op::constant;
    std::array<std::uint8_t, 3> operand{no_term, no_term, no_term};
    double value = 0.0;
};

constexpr bool same(const Term& s, const Term& t) noexcept {
    return s.kind == t.kind && s.leaf == t.leaf && s.op == t.op && s.operand == t.operand &&
           std::bit_cast<std::uint64_t>(s.value) == std::bit_cast<std::uint64_t>(t.value);
}

// Terms in post-order; `root` is the last term of the expression they make.
struct Terms {
    std::array<Term, max_terms> term{};
    std::uint8_t count = 0;
    std::uint8_t root = no_term;
};

// The terms of one operation's rule, and which of them is the contribution to
// operand 0, 1 and 2 (no_term: nothing flows to that operand).
struct Rule {
    std::array<Term, max_terms> term{};
    std::uint8_t count = 0;
    std::array<std::uint8_t, 3> to{no_term, no_term, no_term};
};

namespace build {

// The index of a term equal to t, appended when there is none.
constexpr std::uint8_t intern(Terms& into, const Term& t) {
    for (std::uint8_t i = 0; i < into.count; ++i)
        if (same(into.term[i], t)) return i;
    if (into.count == max_terms) throw "a derivative rule has more terms than max_terms";
    into.term[into.count] = t;
    return into.count++;
}

// Appends the terms of from (reusing equal ones); the index of its root.
constexpr std::uint8_t graft(Terms& into, const Terms& from) {
    std::array<std::uint8_t, max_terms> moved{};
    for (std::uint8_t i = 0; i < from.count; ++i) {
        Term t = from.term[i];
        for (auto& o : t.operand)
            if (o != no_term) o = moved[o];
        moved[i] = intern(into, t);
    }
    return moved[from.root];
}

constexpr Terms make(Term head, std::initializer_list<Terms> operands) {
    Terms out;
    std::size_t k = 0;
    for (const Terms& o : operands) head.operand[k++] = graft(out, o);
    out.root = intern(out, head);
    return out;
}

constexpr Terms leaf(Leaf l) { return make(Term{.kind = TermKind::leaf, .leaf = l}, {}); }
constexpr Terms lit(double v) { return make(Term{.kind = TermKind::literal, .value = v}, {}); }
constexpr Terms op(Op o, std::initializer_list<Terms> operands) { return make(Term{.kind = TermKind::op, .op = o}, operands); }

inline constexpr Terms p = leaf(Leaf::p), x = leaf(Leaf::x), fx = leaf(Leaf::fx), a = leaf(Leaf::a), b = leaf(Leaf::b);

constexpr Terms neg(const Terms& t) { return op(Op::neg, {t}); }
constexpr Terms sign(const Terms& t) { return op(Op::sign, {t}); }
constexpr Terms sin(const Terms& t) { return op(Op::sin, {t}); }
constexpr Terms cos(const Terms& t) { return op(Op::cos, {t}); }
constexpr Terms exp(const Terms& t) { return op(Op::exp, {t}); }
constexpr Terms log(const Terms& t) { return op(Op::log, {t}); }
constexpr Terms sqrt(const Terms& t) { return op(Op::sqrt, {t}); }
constexpr Terms sinh(const Terms& t) { return op(Op::sinh, {t}); }
constexpr Terms cosh(const Terms& t) { return op(Op::cosh, {t}); }
constexpr Terms add(const Terms& l, const Terms& r) { return op(Op::add, {l, r}); }
constexpr Terms mul(const Terms& l, const Terms& r) { return op(Op::mul, {l, r}); }
constexpr Terms div(const Terms& l, const Terms& r) { return op(Op::div, {l, r}); }
constexpr Terms pow(const Terms& l, const Terms& r) { return op(Op::pow, {l, r}); }
constexpr Terms hypot(const Terms& l, const Terms& r) { return op(Op::hypot, {l, r}); }
constexpr Terms le(const Terms& l, const Terms& r) { return op(Op::le, {l, r}); }
constexpr Terms select(const Terms& c, const Terms& t, const Terms& f) { return op(Op::select, {c, t, f}); }
constexpr Terms sub(const Terms& l, const Terms& r) { return make(Term{.kind = TermKind::sub}, {l, r}); }

// The rule of an operation of no operands: nothing flows.
constexpr Rule none() { return Rule{}; }

// The rule whose contributions to operands 0, 1 and 2 are the given
// expressions (an empty Terms for none), their terms in that order. By value,
// not by pointer: comparing an address with null is not a constant expression
// once the sanitizers instrument it.
constexpr Rule rule(std::initializer_list<Terms> to) {
    Terms all;
    Rule r;
    std::size_t k = 0;
    for (const Terms& t : to) {
        if (t.count != 0) r.to[k] = graft(all, t);
        ++k;
    }
    r.term = all.term;
    r.count = all.count;
    return r;
}

constexpr Rule unary(const Terms& to_x) { return rule({to_x}); }
constexpr Rule binary(const Terms& to_a, const Terms& to_b) { return rule({to_a, to_b}); }
// select: nothing to the condition.
constexpr Rule choice(const Terms& to_if_true, const Terms& to_if_false) {
    return rule({Terms{}, to_if_true, to_if_false});
}

}  // namespace build

}  // namespace kiv::rt::derivative
