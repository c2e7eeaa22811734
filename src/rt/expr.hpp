#pragma once
// The runtime expression value behind Expression: a literal, a node of an
// arena, or a failed expression carrying an error code; and the combinators
// that make every operation node outside the arena itself.
#include <optional>

#include "kiv/builder.hpp"
#include "kiv/errc.hpp"

namespace kiv::rt {

struct Expr {
    Arena* arena = nullptr;
    NodeId node = kNoNode;
    double literal = 0.0;
    std::optional<errc> error;

    static Expr lit(double v) { return Expr{nullptr, kNoNode, v, std::nullopt}; }
    static Expr graph(Arena* a, NodeId n) { return Expr{a, n, 0.0, std::nullopt}; }
    static Expr failed(errc e) { return Expr{nullptr, kNoNode, 0.0, e}; }

    bool is_literal() const noexcept { return !arena && !error; }
    bool is_graph() const noexcept { return arena != nullptr; }
    bool is_failed() const noexcept { return error.has_value(); }
};

// Combinators. A graph operand of another arena than the working one is
// refused with no_graph: one arena is never indexed with another's node.
Expr unary(Op op, const Expr& x);
Expr binary(Op op, const Expr& a, const Expr& b);
Expr select(const Expr& c, const Expr& t, const Expr& f);

// The derived operators, which have no operation code of their own. They are
// built here and nowhere else: the Python operators, the text grammar's
// conversion and the derivative rules all call these, so the three agree node
// for node. Operands are built in the order written.
Expr sub(const Expr& a, const Expr& b);  // a + -b
Expr gt(const Expr& a, const Expr& b);   // b < a
Expr ge(const Expr& a, const Expr& b);   // b <= a
Expr eq(const Expr& a, const Expr& b);   // (a <= b) * (b <= a)
Expr ne(const Expr& a, const Expr& b);   // 1 + -(a == b)

// The node of e in arena, adding a constant for a literal. e must not be failed.
NodeId node_in(Arena& arena, const Expr& e);

// The node of an equation's output in its arena: no_arena for a failed
// expression, no_graph for one of another arena, a constant for a literal.
NodeId root_of(Arena& arena, const Expr& e);

}  // namespace kiv::rt
