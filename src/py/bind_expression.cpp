// Class Expression: literals and graph handles combined with Python operators.
#include <fmt/format.h>
#include <pybind11/operators.h>

#include "py/formula.hpp"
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

PyExpression lit(double v) { return PyExpression{Expr::lit(v), nullptr}; }

// An operator given as an expression combinator of two operands.
template <Expr (*combine)(const Expr&, const Expr&)>
PyExpression apply(const PyExpression& a, const PyExpression& b) {
    return made(combine(a.expr, b.expr), {&a, &b});
}

template <Op op>
Expr binary_of(const Expr& a, const Expr& b) {
    return rt::binary(op, a, b);
}

PyExpression un(Op op, const PyExpression& a) { return made(rt::unary(op, a.expr), {&a}); }

std::string repr(const PyExpression& self) {
    if (!self.owner) return fmt::format("Expression({})", shortest(self.expr.literal));
    rt::Arena& arena = *self.owner;
    const rt::NodeId id = self.expr.is_graph() ? self.expr.node : arena.constant(self.expr.literal);
    const rt::Node& n = arena[id];
    if (n.op == Op::constant) return fmt::format("Expression({})", shortest(n.value));
    if (n.op == Op::var) {
        arena.settle();  // a model that is still naming symbols may have some aside
        return fmt::format("Expression({})", arena.names[n.slot]);
    }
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

    constexpr auto add = apply<binary_of<Op::add>>;
    constexpr auto sub = apply<rt::sub>;
    constexpr auto mul = apply<binary_of<Op::mul>>;
    constexpr auto div = apply<binary_of<Op::div>>;
    constexpr auto pow = apply<binary_of<Op::pow>>;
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
    binary_operator(cls, "__lt__", apply<binary_of<Op::lt>>);
    binary_operator(cls, "__le__", apply<binary_of<Op::le>>);
    binary_operator(cls, "__gt__", apply<rt::gt>);
    binary_operator(cls, "__ge__", apply<rt::ge>);
    binary_operator(cls, "__eq__", apply<rt::eq>);
    binary_operator(cls, "__ne__", apply<rt::ne>);
    cls.def("__neg__", [](const PyExpression& a) { return un(Op::neg, a); });
    cls.def("__abs__", [](const PyExpression& a) { return un(Op::abs, a); });
    cls.def("__bool__", [](const PyExpression&) -> bool {
        throw pyb::type_error(
            "the truth value of an Expression is ambiguous; use select(cond, if_true, if_false)");
    });
    cls.def("_repr_html_", &expression_html);  // kiv's own, for notebooks (py/formula.hpp)
    register_ufunc_methods(cls);
}

void register_expression_conversion() {
    // The double caster without conversions takes exactly a float or an int (or
    // a subclass of either, bool included) and fails quietly on an int too large
    // for a double. The float_ caster would turn such an int into a float and
    // throw OverflowError out of the overload resolution instead of not matching.
    pyb::implicitly_convertible<double, PyExpression>();
}

}  // namespace kiv::py
