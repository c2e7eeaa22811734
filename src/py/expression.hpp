#pragma once
// The object behind the Python class Expression.
#include <initializer_list>

#include "kiv/builder.hpp"
#include "rt/expr.hpp"

namespace kiv::py {

struct PyExpression {
    rt::Expr expr;
    rt::ArenaPtr owner;  // keeps expr.arena alive; null for a plain literal
};

// The handle of e, made by combining operands (in operand order). Its owner,
// decided here only, is the owner of the first operand that has one.
inline PyExpression made(const rt::Expr& e, std::initializer_list<const PyExpression*> operands) {
    for (const PyExpression* x : operands)
        if (x->owner) return PyExpression{e, x->owner};
    return PyExpression{e, nullptr};
}

}  // namespace kiv::py
