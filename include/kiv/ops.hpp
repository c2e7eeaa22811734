#pragma once
// The closed operation set: codes, the table that names them, and the exact
// double meaning of every code that computes. The same meaning serves constant
// folding, literal arithmetic and both interpreter paths, so they agree bit for bit.
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace kiv::rt {

enum class Op : std::uint8_t {
    constant = 0, var = 1, seed = 2,
    neg = 3, abs = 4, sign = 5, sin = 6, cos = 7, exp = 8, tan = 9, log = 10,
    log10 = 11, sqrt = 12, cbrt = 13, asin = 14, acos = 15, atan = 16, sinh = 17,
    cosh = 18, tanh = 19, asinh = 20, acosh = 21, atanh = 22, erf = 23,
    add = 24, mul = 25, div = 26, pow = 27, atan2 = 28, hypot = 29, max = 30,
    min = 31, lt = 32, le = 33,
    select = 34,
};

inline constexpr std::size_t op_count = 35;

struct OpInfo {
    std::string_view name;   // identifier, and the module function's name
    std::string_view label;  // text shown for the node
    std::uint64_t arity;
    bool commutative;        // operands are stored in canonical order
};

inline constexpr std::array<OpInfo, op_count> op_table{{
    {"constant", "const", 0, false},
    {"var", "var", 0, false},
    {"seed", "seed", 0, false},
    {"neg", "-", 1, false},
    {"abs", "abs", 1, false},
    {"sign", "sign", 1, false},
    {"sin", "sin", 1, false},
    {"cos", "cos", 1, false},
    {"exp", "exp", 1, false},
    {"tan", "tan", 1, false},
    {"log", "log", 1, false},
    {"log10", "log10", 1, false},
    {"sqrt", "sqrt", 1, false},
    {"cbrt", "cbrt", 1, false},
    {"asin", "asin", 1, false},
    {"acos", "acos", 1, false},
    {"atan", "atan", 1, false},
    {"sinh", "sinh", 1, false},
    {"cosh", "cosh", 1, false},
    {"tanh", "tanh", 1, false},
    {"asinh", "asinh", 1, false},
    {"acosh", "acosh", 1, false},
    {"atanh", "atanh", 1, false},
    {"erf", "erf", 1, false},
    {"add", "+", 2, true},
    {"mul", "*", 2, true},
    {"div", "/", 2, false},
    {"pow", "pow", 2, false},
    {"atan2", "atan2", 2, false},
    {"hypot", "hypot", 2, true},
    {"max", "max", 2, true},
    {"min", "min", 2, true},
    {"lt", "<", 2, false},
    {"le", "<=", 2, false},
    {"select", "select", 3, false},
}};

constexpr const OpInfo& info(Op op) noexcept { return op_table[static_cast<std::size_t>(op)]; }
constexpr std::uint64_t arity(Op op) noexcept { return info(op).arity; }

// Exported to Python as a module function of its own name.
constexpr bool has_module_function(Op op) noexcept {
    auto r = arity(op);
    return (r == 1 || r == 2) && op != Op::lt && op != Op::le;
}

// Every operation that computes a NaN gives this one, the standard quiet NaN:
// which NaN the hardware passes on depends on the order in which the compiler
// put the operands (x86 keeps the first one's), and on whether it folded a
// negation into the instruction, so nothing else would be the same in the
// one-point path, the eight lanes and a kernel. Only neg and abs (which move
// sign bits) and select (which picks an operand) pass a NaN's bits on.
inline constexpr double kNaN = std::bit_cast<double>(0x7FF8000000000000ull);
inline double canonical(double v) noexcept { return v != v ? kNaN : v; }

// Sign bit flips, NaN stays NaN.
inline double op_neg(double x) noexcept {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) ^ 0x8000000000000000ull);
}
inline double op_abs(double x) noexcept {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) & 0x7FFFFFFFFFFFFFFFull);
}
// sign(+-0) is +0 and sign(NaN) is NaN, both from x - x.
inline double op_sign(double x) noexcept { return x > 0 ? 1.0 : (x < 0 ? -1.0 : x - x); }
// NaN-propagating, and -0 orders below +0 (unlike fmax/fmin).
inline double op_max(double a, double b) noexcept {
    if (std::isnan(a) || std::isnan(b)) return (a - b) * 0.0;
    if (a != b) return a > b ? a : b;
    if (a != 0.0) return a;
    return a + b;
}
inline double op_min(double a, double b) noexcept {
    if (std::isnan(a) || std::isnan(b)) return (a - b) * 0.0;
    if (a != b) return a < b ? a : b;
    if (a != 0.0) return a;
    return -((-a) - b);
}
inline double op_lt(double a, double b) noexcept { return a < b ? 1.0 : 0.0; }
inline double op_le(double a, double b) noexcept { return a <= b ? 1.0 : 0.0; }
// select chooses t unless the condition is a zero of either sign (NaN counts as true).
inline bool select_true(double c) noexcept { return !(c == 0.0); }

// The values as the hardware and the math library give them; apply_unary and
// apply_binary below settle which NaN comes out.
inline double computed_unary(Op op, double x) noexcept {
    switch (op) {
        case Op::sign: return op_sign(x);
        case Op::sin: return std::sin(x);
        case Op::cos: return std::cos(x);
        case Op::exp: return std::exp(x);
        case Op::tan: return std::tan(x);
        case Op::log: return std::log(x);
        case Op::log10: return std::log10(x);
        case Op::sqrt: return std::sqrt(x);
        case Op::cbrt: return std::cbrt(x);
        case Op::asin: return std::asin(x);
        case Op::acos: return std::acos(x);
        case Op::atan: return std::atan(x);
        case Op::sinh: return std::sinh(x);
        case Op::cosh: return std::cosh(x);
        case Op::tanh: return std::tanh(x);
        case Op::asinh: return std::asinh(x);
        case Op::acosh: return std::acosh(x);
        case Op::atanh: return std::atanh(x);
        case Op::erf: return std::erf(x);
        default: return kNaN;
    }
}

inline double apply_unary(Op op, double x) noexcept {
    if (op == Op::neg) return op_neg(x);
    if (op == Op::abs) return op_abs(x);
    return canonical(computed_unary(op, x));
}

inline double computed_binary(Op op, double a, double b) noexcept {
    switch (op) {
        case Op::add: return a + b;
        case Op::mul: return a * b;
        case Op::div: return a / b;
        case Op::pow: return std::pow(a, b);
        case Op::atan2: return std::atan2(a, b);
        case Op::hypot: return std::hypot(a, b);
        case Op::max: return op_max(a, b);
        case Op::min: return op_min(a, b);
        default: return kNaN;
    }
}

inline double apply_binary(Op op, double a, double b) noexcept {
    if (op == Op::lt) return op_lt(a, b);  // never NaN
    if (op == Op::le) return op_le(a, b);
    return canonical(computed_binary(op, a, b));
}

// A fused step: b*a + c, or c - b*a when negated, with one rounding.
inline double apply_fused(bool negate, double b, double a, double c) noexcept {
    return canonical(std::fma(negate ? -b : b, a, c));
}

}  // namespace kiv::rt
