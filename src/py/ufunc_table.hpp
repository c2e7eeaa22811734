#pragma once
// NumPy's ufuncs as kiv sees them, one row each: the kiv operation a ufunc is,
// or what to write instead of one that has none. NumPy hands a ufunc with an
// Expression operand to Expression.__array_ufunc__; over an object array it
// calls, for each element, a Python operator or the method named in `method`.
// Both read this table. A ufunc without a row (the products over an axis,
// matmul and vecdot, and any ufunc NumPy adds) runs NumPy's own object loops,
// as for any Python object: the products through the operators.
#include <array>
#include <string_view>

#include "rt/expr.hpp"

namespace kiv::py::ufunc {

using Unary = rt::Expr (*)(const rt::Expr&);
using Binary = rt::Expr (*)(const rt::Expr&, const rt::Expr&);

struct Row {
    std::string_view name;    // numpy.<name>
    std::string_view method;  // the element method NumPy's object loop calls; empty: an operator, or none
    unsigned inputs;
    Unary one = nullptr;      // the kiv operation of a one-input ufunc,
    Binary two = nullptr;     // or of a two-input one
    std::string_view note{};  // a ufunc kiv refuses: what to write instead
    bool refused() const noexcept { return !note.empty(); }
    bool computed() const noexcept { return one || two; }
};

template <rt::Op op>
rt::Expr un(const rt::Expr& x) { return rt::unary(op, x); }
template <rt::Op op>
rt::Expr bin(const rt::Expr& a, const rt::Expr& b) { return rt::binary(op, a, b); }
// As NumPy's object loops build them: x * x and 1 / x.
inline rt::Expr square(const rt::Expr& x) { return rt::binary(rt::Op::mul, x, x); }
inline rt::Expr reciprocal(const rt::Expr& x) { return rt::binary(rt::Op::div, rt::Expr::lit(1.0), x); }
// The conjugate of a real number is the number.
inline rt::Expr itself(const rt::Expr& x) { return x; }

constexpr Row unary(std::string_view name, std::string_view method, Unary f) { return {name, method, 1, f}; }
constexpr Row binary(std::string_view name, std::string_view method, Binary f) {
    return {name, method, 2, nullptr, f};
}
constexpr Row refused(std::string_view name, std::string_view method, unsigned inputs, std::string_view note) {
    return {name, method, inputs, nullptr, nullptr, note};
}

constexpr std::string_view none = "kiv has no such operation";
constexpr std::string_view integers = "kiv computes with doubles and has no integer operations";
constexpr std::string_view logical =
    "kiv's comparisons give 1.0 or 0.0: write a * b for and, kiv.max(a, b) for or, 1 - a for not, "
    "abs(a - b) for xor, or kiv.select(cond, if_true, if_false)";

using rt::Op;
inline constexpr auto rows = std::to_array<Row>({
    // Arithmetic, as the Python operators build it.
    binary("add", "", bin<Op::add>),
    binary("subtract", "", rt::sub),
    binary("multiply", "", bin<Op::mul>),
    binary("divide", "", bin<Op::div>),
    binary("power", "", bin<Op::pow>),
    unary("negative", "", un<Op::neg>),
    unary("absolute", "", un<Op::abs>),
    unary("square", "", square),
    unary("reciprocal", "", reciprocal),
    // The comparisons, as the Python operators build them (1.0 or 0.0).
    binary("less", "", bin<Op::lt>),
    binary("less_equal", "", bin<Op::le>),
    binary("greater", "", rt::gt),
    binary("greater_equal", "", rt::ge),
    binary("equal", "", rt::eq),
    binary("not_equal", "", rt::ne),
    // Functions.
    unary("sign", "", un<Op::sign>),
    unary("fabs", "fabs", un<Op::abs>),
    unary("sin", "sin", un<Op::sin>),
    unary("cos", "cos", un<Op::cos>),
    unary("tan", "tan", un<Op::tan>),
    unary("exp", "exp", un<Op::exp>),
    unary("log", "log", un<Op::log>),
    unary("log10", "log10", un<Op::log10>),
    unary("sqrt", "sqrt", un<Op::sqrt>),
    unary("cbrt", "cbrt", un<Op::cbrt>),
    unary("arcsin", "arcsin", un<Op::asin>),
    unary("arccos", "arccos", un<Op::acos>),
    unary("arctan", "arctan", un<Op::atan>),
    unary("sinh", "sinh", un<Op::sinh>),
    unary("cosh", "cosh", un<Op::cosh>),
    unary("tanh", "tanh", un<Op::tanh>),
    unary("arcsinh", "arcsinh", un<Op::asinh>),
    unary("arccosh", "arccosh", un<Op::acosh>),
    unary("arctanh", "arctanh", un<Op::atanh>),
    unary("conjugate", "conjugate", itself),
    binary("arctan2", "arctan2", bin<Op::atan2>),
    binary("hypot", "hypot", bin<Op::hypot>),
    binary("maximum", "", bin<Op::max>),
    binary("minimum", "", bin<Op::min>),
    // No kiv operation.
    refused("log1p", "log1p", 1, "write kiv.log(1 + x) (it loses the digits of x below about 1e-16)"),
    refused("expm1", "expm1", 1, "write kiv.exp(x) - 1 (it loses the digits of small x)"),
    refused("exp2", "exp2", 1, "write 2 ** x"),
    refused("log2", "log2", 1, "write kiv.log(x) / math.log(2)"),
    refused("logaddexp", "", 2, "write kiv.log(kiv.exp(x) + kiv.exp(y))"),
    refused("logaddexp2", "", 2, "write kiv.log(2 ** x + 2 ** y) / math.log(2)"),
    refused("degrees", "degrees", 1, "write x * (180 / kiv.pi)"),
    refused("rad2deg", "rad2deg", 1, "write x * (180 / kiv.pi)"),
    refused("radians", "radians", 1, "write x * (kiv.pi / 180)"),
    refused("deg2rad", "deg2rad", 1, "write x * (kiv.pi / 180)"),
    refused("fmax", "", 2, "write kiv.max(x, y) or numpy.maximum (where a NaN operand gives NaN)"),
    refused("fmin", "", 2, "write kiv.min(x, y) or numpy.minimum (where a NaN operand gives NaN)"),
    refused("float_power", "", 2, "write x ** y"),
    refused("positive", "", 1, "write x itself: kiv has no unary plus"),
    refused("heaviside", "", 2, "write kiv.select(x < 0, 0.0, kiv.select(0 < x, 1.0, h))"),
    refused("copysign", "", 2, "write kiv.select(y < 0, -abs(x), abs(x)) (which takes -0.0 as positive)"),
    refused("isnan", "", 1, "write x != x (1.0 where x is NaN)"),
    refused("isinf", "", 1, "write abs(x) == math.inf"),
    refused("isfinite", "", 1, "write abs(x) < math.inf"),
    refused("floor", "__floor__", 1, none),
    refused("ceil", "__ceil__", 1, none),
    refused("trunc", "__trunc__", 1, none),
    refused("rint", "rint", 1, none),
    refused("fmod", "fmod", 2, none),
    refused("remainder", "", 2, none),
    refused("floor_divide", "", 2, none),
    refused("divmod", "", 2, none),
    refused("modf", "", 1, none),
    refused("frexp", "", 1, none),
    refused("ldexp", "", 2, none),
    refused("nextafter", "", 2, none),
    refused("spacing", "", 1, none),
    refused("signbit", "", 1, none),
    refused("isnat", "", 1, none),
    refused("logical_and", "", 2, logical),
    refused("logical_or", "", 2, logical),
    refused("logical_xor", "logical_xor", 2, logical),
    refused("logical_not", "", 1, logical),
    refused("bitwise_and", "", 2, integers),
    refused("bitwise_or", "", 2, integers),
    refused("bitwise_xor", "", 2, integers),
    refused("invert", "", 1, integers),
    refused("left_shift", "", 2, integers),
    refused("right_shift", "", 2, integers),
    refused("bitwise_count", "bit_count", 1, integers),
    refused("gcd", "", 2, integers),
    refused("lcm", "", 2, integers),
});

}  // namespace kiv::py::ufunc
