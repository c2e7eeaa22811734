#pragma once
// The object behind the Python class Expression.
#include "kiv/builder.hpp"
#include "rt/expr.hpp"

namespace kiv::py {

struct PyExpression {
    rt::Expr expr;
    rt::ArenaPtr owner;  // keeps expr.arena alive; null for a plain literal
};

}  // namespace kiv::py
