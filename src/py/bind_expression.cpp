// Class Expression: literals and graph handles combined with Python operators.
#include <fmt/format.h>
#include <pybind11/operators.h>

#include "py/error.hpp"
#include "py/expression.hpp"
#include "py/register.hpp"
#include "py/shortest.hpp"
#include "py/text.hpp"

namespace pyb = pybind11;

namespace kiv::py {

namespace {

using rt::Expr;
using rt::Op;

PyExpression wrap(Expr e, const PyExpression& a, const PyExpression* b = nullptr) {
    return PyExpression{e, a.owner ? a.owner : (b ? b->owner : nullptr)};
}

PyExpression lit(double v) { return PyExpression{Expr::lit(v), nullptr}; }

PyExpression bin(Op op, const PyExpression& a, const PyExpression& b) {
    return wrap(rt::binary(op, a.expr, b.expr), a, &b);
}
PyExpression un(Op op, const PyExpression& a) { return wrap(rt::unary(op, a.expr), a); }
PyExpression sub(const PyExpression& a, const PyExpression& b) {
    return wrap(rt::binary(Op::add, a.expr, rt::unary(Op::neg, b.expr)), a, &b);
}
// le(a, b) before le(b, a): as two arguments of one call they would be built in
// whichever order the compiler evaluates arguments, and node numbers would follow.
Expr both_le(const Expr& a, const Expr& b) {
    const Expr ab = rt::binary(Op::le, a, b);
    const Expr ba = rt::binary(Op::le, b, a);
    return rt::binary(Op::mul, ab, ba);
}
PyExpression eq(const PyExpression& a, const PyExpression& b) { return wrap(both_le(a.expr, b.expr), a, &b); }
PyExpression ne(const PyExpression& a, const PyExpression& b) {
    const Expr e = both_le(a.expr, b.expr);
    return wrap(rt::binary(Op::add, Expr::lit(1.0), rt::unary(Op::neg, e)), a, &b);
}

std::string repr(const PyExpression& self) {
    if (!self.owner) return fmt::format("Expression({})", shortest(self.expr.literal));
    rt::Arena& arena = *self.owner;
    const rt::NodeId id = self.expr.is_graph() ? self.expr.node : arena.constant(self.expr.literal);
    const rt::Node& n = arena[id];
    if (n.op == Op::constant) return fmt::format("Expression({})", shortest(n.value));
    if (n.op == Op::var) return fmt::format("Expression({})", arena.names[n.slot]);
    return fmt::format("Expression({} #{})", rt::info(n.op).label, id);
}

// Registers one two-operand operator with its Expression and float overloads.
template <class F>
void binary_operator(pyb::class_<PyExpression>& cls, const char* name, F f) {
    cls.def(name, [f](const PyExpression& a, const PyExpression& b) { return f(a, b); }, pyb::is_operator());
    cls.def(name, [f](const PyExpression& a, double b) { return f(a, lit(b)); }, pyb::is_operator());
}

template <class F>
void reflected_operator(pyb::class_<PyExpression>& cls, const char* name, F f) {
    cls.def(name, [f](const PyExpression& a, const PyExpression& b) { return f(b, a); }, pyb::is_operator());
    cls.def(name, [f](const PyExpression& a, double b) { return f(lit(b), a); }, pyb::is_operator());
}

}  // namespace

void register_expression(pyb::module_& m) {
    pyb::class_<PyExpression> cls(m, "Expression");
    cls.def(pyb::init([](double value) { return lit(value); }), pyb::arg("value"));
    cls.def("__repr__", [](const PyExpression& self) { return decoded(repr(self)); });

    auto add = [](const PyExpression& a, const PyExpression& b) { return bin(Op::add, a, b); };
    auto mul = [](const PyExpression& a, const PyExpression& b) { return bin(Op::mul, a, b); };
    auto div = [](const PyExpression& a, const PyExpression& b) { return bin(Op::div, a, b); };
    auto pow = [](const PyExpression& a, const PyExpression& b) { return bin(Op::pow, a, b); };
    binary_operator(cls, "__add__", add);
    reflected_operator(cls, "__radd__", add);
    binary_operator(cls, "__sub__", sub);
    reflected_operator(cls, "__rsub__", sub);
    binary_operator(cls, "__mul__", mul);
    reflected_operator(cls, "__rmul__", mul);
    binary_operator(cls, "__truediv__", div);
    reflected_operator(cls, "__rtruediv__", div);
    binary_operator(cls, "__pow__", pow);
    reflected_operator(cls, "__rpow__", pow);
    binary_operator(cls, "__lt__", [](const PyExpression& a, const PyExpression& b) { return bin(Op::lt, a, b); });
    binary_operator(cls, "__le__", [](const PyExpression& a, const PyExpression& b) { return bin(Op::le, a, b); });
    binary_operator(cls, "__gt__", [](const PyExpression& a, const PyExpression& b) {
        return wrap(rt::binary(Op::lt, b.expr, a.expr), a, &b);
    });
    binary_operator(cls, "__ge__", [](const PyExpression& a, const PyExpression& b) {
        return wrap(rt::binary(Op::le, b.expr, a.expr), a, &b);
    });
    binary_operator(cls, "__eq__", eq);
    binary_operator(cls, "__ne__", ne);
    cls.def("__neg__", [](const PyExpression& a) { return un(Op::neg, a); });
    cls.def("__abs__", [](const PyExpression& a) { return un(Op::abs, a); });
    cls.def("__bool__", [](const PyExpression&) -> bool {
        throw pyb::type_error(
            "the truth value of an Expression is ambiguous; use select(cond, if_true, if_false)");
    });
}

void register_expression_conversion() {
    // The double caster without conversions takes exactly a float or an int (or
    // a subclass of either, bool included) and fails quietly on an int too large
    // for a double. The float_ caster would turn such an int into a float and
    // throw OverflowError out of the overload resolution instead of not matching.
    pyb::implicitly_convertible<double, PyExpression>();
}

}  // namespace kiv::py
