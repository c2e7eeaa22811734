/*
 * Builds expressions by folding or by appending: when the operands are all literals the result is
 * computed at once and stays a literal, otherwise a node goes into the arena that the graph
 * operands share. A failed operand ends the call early and its error becomes the result, so
 * failures travel up to root_of, which raises. Derived operators are compositions of unary and
 * binary and inherit both behaviours.
 */
#include "rt/expr.hpp"

#include "kiv/noted_error.hpp"

namespace kiv::rt {

namespace {
// An expression belongs to the arena of the model that made it.
[[noreturn]] void refuse_foreign() {
    py::refuse(errc::no_graph,
               "the expression belongs to another model's arena: every expression of an equation is made "
               "while kiv.equation runs its model, so build it again inside this model (call the function "
               "that makes it from the model) instead of keeping it from an earlier one");
}

void check_arena(const Arena* working, const Expr& e) {
    // Literals have no arena and pass; they become constants of the working arena later.
    if (e.is_graph() && e.arena != working) refuse_foreign();
}
}  // namespace

NodeId node_in(Arena& arena, const Expr& e) {
    if (e.is_graph()) return e.node;
    return arena.constant(e.literal);
}

NodeId root_of(Arena& arena, const Expr& e) {
    // Must come before node_in, which would turn a failed expression into the constant 0.0.
    if (e.is_failed()) py::refuse(errc::no_arena);
    if (e.is_graph() && e.arena != &arena) refuse_foreign();
    return node_in(arena, e);
}

Expr unary(Op op, const Expr& x) {
    if (x.is_failed()) return Expr::failed(*x.error);
    if (x.is_literal()) return Expr::lit(apply_unary(op, x.literal));
    return Expr::graph(x.arena, x.arena->make_node(op, x.node));
}

Expr binary(Op op, const Expr& a, const Expr& b) {
    // If both operands failed, the error of a wins.
    if (a.is_failed()) return Expr::failed(*a.error);
    if (b.is_failed()) return Expr::failed(*b.error);
    if (a.is_literal() && b.is_literal()) return Expr::lit(apply_binary(op, a.literal, b.literal));
    Arena* w = a.is_graph() ? a.arena : b.arena;
    // Both checks precede node_in, so a refused call adds no constant to the arena.
    check_arena(w, a);
    check_arena(w, b);
    const NodeId na = node_in(*w, a);
    const NodeId nb = node_in(*w, b);
    return Expr::graph(w, w->make_node(op, na, nb));
}

Expr select(const Expr& c, const Expr& t, const Expr& f) {
    for (const Expr* e : {&c, &t, &f})
        if (e->is_failed()) return Expr::failed(*e->error);
    // A literal condition alone does not fold: with a graph branch, the select node is still made.
    if (c.is_literal() && t.is_literal() && f.is_literal())
        return Expr::lit(select_true(c.literal) ? t.literal : f.literal);
    Arena* w = c.is_graph() ? c.arena : (t.is_graph() ? t.arena : f.arena);
    check_arena(w, c);
    check_arena(w, t);
    check_arena(w, f);
    // Literals enter the arena in the order f, t, c.
    const NodeId nf = node_in(*w, f);
    const NodeId nt = node_in(*w, t);
    const NodeId nc = node_in(*w, c);
    return Expr::graph(w, w->make_node(Op::select, nc, nt, nf));
}

// One statement per node-making call: two of them as arguments of one call
// would run in whichever order the compiler picks, and node numbers would follow.
Expr sub(const Expr& a, const Expr& b) {
    // A literal b folds here: x - 2 becomes x + (-2), with no neg node.
    const Expr minus_b = unary(Op::neg, b);
    return binary(Op::add, a, minus_b);
}

Expr gt(const Expr& a, const Expr& b) { return binary(Op::lt, b, a); }

Expr ge(const Expr& a, const Expr& b) { return binary(Op::le, b, a); }

Expr eq(const Expr& a, const Expr& b) {
    const Expr ab = binary(Op::le, a, b);
    const Expr ba = binary(Op::le, b, a);
    // The product acts as a logical and: for 2 and 3, 1 * 0 = 0; for 2 and 2, 1 * 1 = 1.
    return binary(Op::mul, ab, ba);
}

Expr ne(const Expr& a, const Expr& b) {
    const Expr equal = eq(a, b);
    const Expr unequal = unary(Op::neg, equal);
    return binary(Op::add, Expr::lit(1.0), unequal);
}

}  // namespace kiv::rt
