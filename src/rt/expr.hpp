#pragma once
// The runtime expression value behind Expression: a literal, a node of an
// arena, or a failed expression carrying an error code.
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

// The node of e in arena, adding a constant for a literal. e must not be failed.
NodeId node_in(Arena& arena, const Expr& e);

}  // namespace kiv::rt
