#pragma once
// The closed operation set: one row per code, holding every fact about the
// operation, and nothing about an operation anywhere else. The arena folds and
// rewrites with it, the interpreter computes with it (so folding, literal
// arithmetic and both interpreter paths agree bit for bit), derivative
// construction and the Hessian pattern follow it, printing and graph files
// name operations by it, and the companion library's JIT and text grammar read
// it. A check at the end refuses to compile a row that is incomplete or at
// odds with its arity.
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "kiv/derivative.hpp"
#include "kiv/op_codes.hpp"

namespace kiv::rt {

// Every operation that computes a NaN gives this one, the standard quiet NaN:
// which NaN the hardware passes on depends on the order in which the compiler
// put the operands (x86 keeps the first one's), and on whether it folded a
// negation into the instruction, so nothing else would be the same in the
// one-point path, the eight lanes and a kernel. Only neg and abs (which move
// sign bits) and select (which picks an operand) pass a NaN's bits on.
inline constexpr double kNaN = std::bit_cast<double>(0x7FF8000000000000ull);
inline double canonical(double v) noexcept { return v != v ? kNaN : v; }

// What becomes of a NaN.
enum class NanBits : std::uint8_t {
    none = 0,      // constant, var, seed: a value, not a computation
    passed = 1,    // the operand's NaN, bits and all (neg, abs, select)
    never = 2,     // the result is never NaN (lt, le)
    standard = 3,  // a NaN result is kNaN
};

// How the lanes of a vector compute the operation (the interpreter's eight
// lanes, a kernel's).
enum class Lowering : std::uint8_t {
    none = 0,         // constant, var, seed: nothing is computed
    instruction = 1,  // one IEEE instruction per lane
    sequence = 2,     // a few compares and selects per lane
    libm = 3,         // a call of the math library's function named `libm`
};

// Which pairs of symbols an operation can make a second derivative depend on
// (the Hessian sparsity pattern).
enum class Curvature : std::uint8_t {
    none = 0,      // depends on no symbol: constant, seed, and the comparisons (derivative 0)
    symbol = 1,    // its own symbol: var
    linear = 2,    // its operands' symbols, and no pair of them: neg, add
    product = 3,   // pairs across its two operands: mul
    quotient = 4,  // those of a product, and pairs within the divisor: div
    choice = 5,    // its branches' symbols, not the condition's: select
    general = 6,   // every pair among its operands' symbols
};

// The arena's rewrite rules of the operation (the byte values are the rule
// table's).
enum class Group : std::uint8_t { add = 0, mul = 1, div = 2, pow = 3, neg = 4, none = 0xFF };

struct OpInfo {
    Op op;
    std::string_view name;   // identifier, and the module function's name
    std::string_view label;  // text shown for the node
    std::uint64_t arity;
    bool commutative = false;  // operands are stored in canonical order
    bool function = false;     // the module registers a function of this name
    // The exact double meaning (NaN settled), of one or of two operands.
    double (*unary)(double) = nullptr;
    double (*binary)(double, double) = nullptr;
    NanBits nan = NanBits::none;
    Lowering lowering = Lowering::none;
    std::string_view libm{};  // the math library's double function, for Lowering::libm
    Curvature curvature = Curvature::none;
    Group group = Group::none;
    derivative::Rule derivative{};
};

// Sign bit flips, NaN stays NaN.
inline constexpr double op_neg(double x) noexcept {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) ^ 0x8000000000000000ull);
}
inline constexpr double op_abs(double x) noexcept {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) & 0x7FFFFFFFFFFFFFFFull);
}
// The arithmetic the interpreter also calls inline, one definition for both.
inline double op_sqrt(double x) noexcept { return canonical(std::sqrt(x)); }
inline double op_add(double a, double b) noexcept { return canonical(a + b); }
inline double op_mul(double a, double b) noexcept { return canonical(a * b); }
inline double op_div(double a, double b) noexcept { return canonical(a / b); }
// a - b, which IEEE defines as a + (-b): what an add of a negation gives.
inline double op_sub(double a, double b) noexcept { return canonical(a - b); }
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

inline constexpr std::array<OpInfo, op_count> op_table = [] {
    using namespace derivative::build;
    using derivative::Terms;
    constexpr auto L = Lowering::libm;
    constexpr auto S = NanBits::standard;
    constexpr auto G = Curvature::general;
    // 1 - x^2 as (1 - x)(1 + x), and the zero test of pow's guards: 1 exactly
    // when e is +0 or -0, else 0 (NaN included).
    const Terms one_minus_sq = mul(sub(lit(1.0), x), add(lit(1.0), x));
    auto is_zero = [](const Terms& e) { return mul(le(e, lit(0.0)), le(lit(0.0), e)); };
    // max and min: s = sign(a - b), half of p to each operand at a tie.
    const Terms s = sign(sub(a, b));
    const Terms up = mul(p, div(add(lit(1.0), s), lit(2.0)));
    const Terms down = mul(p, div(sub(lit(1.0), s), lit(2.0)));
    // pow: Z guards 0^0, where b * a^(b-1) would be 0 * inf; W a zero base
    // with a zero power, where a^b * ln a would be 0 * -inf. 0^0 is 1, not 0,
    // so W misses it and Z guards the exponent's partial there too.
    const Terms Z = mul(is_zero(a), is_zero(b));
    const Terms W = mul(is_zero(a), is_zero(pow(a, b)));
    return std::array<OpInfo, op_count>{{
        {.op = Op::constant, .name = "constant", .label = "const", .arity = 0},
        {.op = Op::var, .name = "var", .label = "var", .arity = 0, .curvature = Curvature::symbol},
        {.op = Op::seed, .name = "seed", .label = "seed", .arity = 0},
        {.op = Op::neg, .name = "neg", .label = "-", .arity = 1, .function = true,
         .unary = [](double v) { return op_neg(v); }, .nan = NanBits::passed, .lowering = Lowering::instruction,
         .curvature = Curvature::linear, .group = Group::neg, .derivative = unary(neg(p))},
        {.op = Op::abs, .name = "abs", .label = "abs", .arity = 1, .function = true,
         .unary = [](double v) { return op_abs(v); }, .nan = NanBits::passed, .lowering = Lowering::instruction,
         .curvature = G, .derivative = unary(mul(p, sign(x)))},
        {.op = Op::sign, .name = "sign", .label = "sign", .arity = 1, .function = true,
         .unary = [](double v) { return canonical(op_sign(v)); }, .nan = S, .lowering = Lowering::sequence,
         .curvature = G, .derivative = unary(lit(0.0))},
        {.op = Op::sin, .name = "sin", .label = "sin", .arity = 1, .function = true,
         .unary = [](double v) { return canonical(std::sin(v)); }, .nan = S, .lowering = L, .libm = "sin",
         .curvature = G, .derivative = unary(mul(p, cos(x)))},
        {.op = Op::cos, .name = "cos", .label = "cos", .arity = 1, .function = true,
         .unary = [](double v) { return canonical(std::cos(v)); }, .nan = S, .lowering = L, .libm = "cos",
         .curvature = G, .derivative = unary(mul(p, neg(sin(x))))},
        {.op = Op::exp, .name = "exp", .label = "exp", .arity = 1, .function = true,
         .unary = [](double v) { return canonical(std::exp(v)); }, .nan = S, .lowering = L, .libm = "exp",
         .curvature = G, .derivative = unary(mul(p, fx))},
        {.op = Op::tan, .name = "tan", .label = "tan", .arity = 1, .function = true,
         .unary = [](double v) { return canonical(std::tan(v)); }, .nan = S, .lowering = L, .libm = "tan",
         .curvature = G, .derivative = unary(mul(p, add(lit(1.0), mul(fx, fx))))},
        {.op = Op::log, .name = "log", .label = "log", .arity = 1, .function = true,
         .unary = [](double v) { return canonical(std::log(v)); }, .nan = S, .lowering = L, .libm = "log",
         .curvature = G, .derivative = unary(mul(p, div(lit(1.0), x)))},
        // 2.302585092994046 is ln 10 as the nearest double.
        {.op = Op::log10, .name = "log10", .label = "log10", .arity = 1, .function = true,
         .unary = [](double v) { return canonical(std::log10(v)); }, .nan = S, .lowering = L, .libm = "log10",
         .curvature = G, .derivative = unary(mul(p, div(lit(1.0), mul(x, lit(2.302585092994046)))))},
        // The correctly rounded square root: an instruction, not a call.
        {.op = Op::sqrt, .name = "sqrt", .label = "sqrt", .arity = 1, .function = true,
         .unary = [](double v) { return op_sqrt(v); }, .nan = S, .lowering = Lowering::instruction,
         .curvature = G, .derivative = unary(mul(p, div(lit(1.0), mul(lit(2.0), fx))))},
        {.op = Op::cbrt, .name = "cbrt", .label = "cbrt", .arity = 1, .function = true,
         .unary = [](double v) { return canonical(std::cbrt(v)); }, .nan = S, .lowering = L, .libm = "cbrt",
         .curvature = G, .derivative = unary(mul(p, div(lit(1.0), mul(mul(lit(3.0), fx), fx))))},
        {.op = Op::asin, .name = "asin", .label = "asin", .arity = 1, .function = true,
         .unary = [](double v) { return canonical(std::asin(v)); }, .nan = S, .lowering = L, .libm = "asin",
         .curvature = G, .derivative = unary(mul(p, div(lit(1.0), sqrt(one_minus_sq))))},
        {.op = Op::acos, .name = "acos", .label = "acos", .arity = 1, .function = true,
         .unary = [](double v) { return canonical(std::acos(v)); }, .nan = S, .lowering = L, .libm = "acos",
         .curvature = G, .derivative = unary(mul(p, div(lit(-1.0), sqrt(one_minus_sq))))},
        {.op = Op::atan, .name = "atan", .label = "atan", .arity = 1, .function = true,
         .unary = [](double v) { return canonical(std::atan(v)); }, .nan = S, .lowering = L, .libm = "atan",
         .curvature = G, .derivative = unary(mul(p, div(lit(1.0), add(lit(1.0), mul(x, x)))))},
        {.op = Op::sinh, .name = "sinh", .label = "sinh", .arity = 1, .function = true,
         .unary = [](double v) { return canonical(std::sinh(v)); }, .nan = S, .lowering = L, .libm = "sinh",
         .curvature = G, .derivative = unary(mul(p, cosh(x)))},
        {.op = Op::cosh, .name = "cosh", .label = "cosh", .arity = 1, .function = true,
         .unary = [](double v) { return canonical(std::cosh(v)); }, .nan = S, .lowering = L, .libm = "cosh",
         .curvature = G, .derivative = unary(mul(p, sinh(x)))},
        {.op = Op::tanh, .name = "tanh", .label = "tanh", .arity = 1, .function = true,
         .unary = [](double v) { return canonical(std::tanh(v)); }, .nan = S, .lowering = L, .libm = "tanh",
         .curvature = G, .derivative = unary(mul(p, sub(lit(1.0), mul(fx, fx))))},
        {.op = Op::asinh, .name = "asinh", .label = "asinh", .arity = 1, .function = true,
         .unary = [](double v) { return canonical(std::asinh(v)); }, .nan = S, .lowering = L, .libm = "asinh",
         .curvature = G, .derivative = unary(mul(p, div(lit(1.0), sqrt(add(mul(x, x), lit(1.0))))))},
        // x^2 - 1 as the product of two square roots.
        {.op = Op::acosh, .name = "acosh", .label = "acosh", .arity = 1, .function = true,
         .unary = [](double v) { return canonical(std::acosh(v)); }, .nan = S, .lowering = L, .libm = "acosh",
         .curvature = G,
         .derivative = unary(mul(p, div(lit(1.0), mul(sqrt(sub(x, lit(1.0))), sqrt(add(x, lit(1.0)))))))},
        {.op = Op::atanh, .name = "atanh", .label = "atanh", .arity = 1, .function = true,
         .unary = [](double v) { return canonical(std::atanh(v)); }, .nan = S, .lowering = L, .libm = "atanh",
         .curvature = G, .derivative = unary(mul(p, div(lit(1.0), one_minus_sq)))},
        // 1.1283791670955126 is 2/sqrt(pi) as the nearest double.
        {.op = Op::erf, .name = "erf", .label = "erf", .arity = 1, .function = true,
         .unary = [](double v) { return canonical(std::erf(v)); }, .nan = S, .lowering = L, .libm = "erf",
         .curvature = G, .derivative = unary(mul(p, mul(lit(1.1283791670955126), exp(neg(mul(x, x))))))},
        {.op = Op::add, .name = "add", .label = "+", .arity = 2, .commutative = true, .function = true,
         .binary = [](double u, double v) { return op_add(u, v); }, .nan = S,
         .lowering = Lowering::instruction, .curvature = Curvature::linear, .group = Group::add,
         .derivative = binary(p, p)},
        {.op = Op::mul, .name = "mul", .label = "*", .arity = 2, .commutative = true, .function = true,
         .binary = [](double u, double v) { return op_mul(u, v); }, .nan = S,
         .lowering = Lowering::instruction, .curvature = Curvature::product, .group = Group::mul,
         .derivative = binary(mul(p, b), mul(a, p))},
        {.op = Op::div, .name = "div", .label = "/", .arity = 2, .function = true,
         .binary = [](double u, double v) { return op_div(u, v); }, .nan = S,
         .lowering = Lowering::instruction, .curvature = Curvature::quotient, .group = Group::div,
         .derivative = binary(div(p, b), div(mul(neg(p), div(a, b)), b))},
        {.op = Op::pow, .name = "pow", .label = "pow", .arity = 2, .function = true,
         .binary = [](double u, double v) { return canonical(std::pow(u, v)); }, .nan = S, .lowering = L,
         .libm = "pow", .curvature = G, .group = Group::pow,
         .derivative = binary(select(Z, lit(0.0), mul(mul(p, b), pow(a, add(b, lit(-1.0))))),
                              select(add(W, Z), lit(0.0), mul(mul(p, pow(a, b)), log(a))))},
        // a is the ordinate, b the abscissa.
        {.op = Op::atan2, .name = "atan2", .label = "atan2", .arity = 2, .function = true,
         .binary = [](double u, double v) { return canonical(std::atan2(u, v)); }, .nan = S, .lowering = L,
         .libm = "atan2", .curvature = G,
         .derivative = binary(div(mul(p, div(b, hypot(b, a))), hypot(b, a)),
                              div(mul(neg(p), div(a, hypot(b, a))), hypot(b, a)))},
        {.op = Op::hypot, .name = "hypot", .label = "hypot", .arity = 2, .commutative = true, .function = true,
         .binary = [](double u, double v) { return canonical(std::hypot(u, v)); }, .nan = S, .lowering = L,
         .libm = "hypot", .curvature = G,
         .derivative = binary(mul(p, div(a, hypot(a, b))), mul(p, div(b, hypot(a, b))))},
        {.op = Op::max, .name = "max", .label = "max", .arity = 2, .commutative = true, .function = true,
         .binary = [](double u, double v) { return canonical(op_max(u, v)); }, .nan = S,
         .lowering = Lowering::sequence, .curvature = G, .derivative = binary(up, down)},
        {.op = Op::min, .name = "min", .label = "min", .arity = 2, .commutative = true, .function = true,
         .binary = [](double u, double v) { return canonical(op_min(u, v)); }, .nan = S,
         .lowering = Lowering::sequence, .curvature = G, .derivative = binary(down, up)},
        {.op = Op::lt, .name = "lt", .label = "<", .arity = 2,
         .binary = [](double u, double v) { return op_lt(u, v); }, .nan = NanBits::never,
         .lowering = Lowering::instruction, .derivative = binary(lit(0.0), lit(0.0))},
        {.op = Op::le, .name = "le", .label = "<=", .arity = 2,
         .binary = [](double u, double v) { return op_le(u, v); }, .nan = NanBits::never,
         .lowering = Lowering::instruction, .derivative = binary(lit(0.0), lit(0.0))},
        // The choice is made per evaluation by select_true; p flows to one branch.
        {.op = Op::select, .name = "select", .label = "select", .arity = 3, .nan = NanBits::passed,
         .lowering = Lowering::instruction, .curvature = Curvature::choice,
         .derivative = choice(select(a, p, lit(0.0)), select(a, lit(0.0), p))},
    }};
}();

constexpr const OpInfo& info(Op op) noexcept { return op_table[static_cast<std::size_t>(op)]; }
constexpr std::uint64_t arity(Op op) noexcept { return info(op).arity; }

// Exported to Python as a module function of its own name.
constexpr bool has_module_function(Op op) noexcept { return info(op).function; }

// The value of an arity-1 code applied to x, and of an arity-2 code applied to a and b.
inline double apply_unary(Op op, double x) noexcept { return info(op).unary(x); }
inline double apply_binary(Op op, double a, double b) noexcept { return info(op).binary(a, b); }

// A fused step: b*a + c, or c - b*a when negated, with one rounding.
inline double apply_fused(bool negate, double b, double a, double c) noexcept {
    return canonical(std::fma(negate ? -b : b, a, c));
}

namespace detail {

// Which leaves a rule of an operation of this arity may read.
constexpr bool leaf_fits(derivative::Leaf l, std::uint64_t arity) {
    using derivative::Leaf;
    switch (l) {
        case Leaf::p: return true;
        case Leaf::x:
        case Leaf::fx: return arity == 1;
        case Leaf::a: return arity >= 2;
        case Leaf::b: return arity == 2;
    }
    return false;
}

// A rule's terms read only earlier terms, as many as each operation takes, and
// only the leaves its operation has; it gives a contribution to exactly the
// operands that can take one (select's condition takes none).
consteval void check_rule(const OpInfo& r) {
    using derivative::no_term;
    using derivative::TermKind;
    const derivative::Rule& d = r.derivative;
    for (std::uint8_t i = 0; i < d.count; ++i) {
        const derivative::Term& t = d.term[i];
        std::uint64_t operands = 0;
        switch (t.kind) {
            case TermKind::leaf:
                if (!leaf_fits(t.leaf, r.arity)) throw "a derivative rule reads a leaf its operation does not have";
                break;
            case TermKind::literal: break;
            case TermKind::op:
                operands = op_table[static_cast<std::size_t>(t.op)].arity;
                if (operands == 0) throw "a derivative rule applies an operation without operands";
                break;
            case TermKind::sub: operands = 2; break;
        }
        for (std::uint64_t k = 0; k < 3; ++k)
            if (k < operands ? t.operand[k] >= i : t.operand[k] != no_term)
                throw "a derivative term reads a later term, or the wrong number of terms";
    }
    for (std::uint64_t k = 0; k < 3; ++k) {
        const bool flows = r.arity == 3 ? k > 0 : k < r.arity;
        if (flows != (d.to[k] != no_term) || (flows && d.to[k] >= d.count))
            throw "a derivative rule must give one contribution to each operand that takes one";
    }
}

// Every row is complete and agrees with its arity. A failure names the fact
// in the compiler's message. Whether a row has its value functions is checked
// at run time (tests/cpp/test_ops.cpp): the sanitizer builds keep null-pointer
// checks, and an address compared with null is then no constant expression.
consteval bool rows_hold() {
    for (std::size_t i = 0; i < op_count; ++i) {
        const OpInfo& r = op_table[i];
        if (r.op != static_cast<Op>(i)) throw "rows are in code order";
        if (r.name.empty() || r.label.empty() || r.arity > 3) throw "every row has a name, a label and an arity";
        if ((r.arity == 0) != (r.nan == NanBits::none)) throw "a row says what becomes of a NaN exactly when it computes";
        if ((r.arity == 0) != (r.lowering == Lowering::none)) throw "a row has a lowering exactly when it computes";
        if ((r.lowering == Lowering::libm) == r.libm.empty()) throw "a row names a libm function exactly when it is lowered to one";
        if (r.commutative && r.arity != 2) throw "only operations of two operands are commutative";
        if ((r.function || r.group != Group::none) && r.arity != 1 && r.arity != 2)
            throw "module functions and rewrite rules are for operations of one or two operands";
        if ((r.curvature == Curvature::symbol) != (r.op == Op::var)) throw "only var depends on its own symbol";
        if ((r.arity == 3) != (r.op == Op::select)) throw "select is the only operation of three operands";
        if ((r.curvature == Curvature::choice) != (r.arity == 3)) throw "only select chooses between its operands";
        if (r.curvature == Curvature::none && r.arity > 0) {
            const auto& d = r.derivative;
            for (std::uint64_t k = 0; k < r.arity; ++k)
                if (d.term[d.to[k]].kind != derivative::TermKind::literal || d.term[d.to[k]].value != 0.0)
                    throw "an operation that depends on no symbol has the derivative 0";
        }
        check_rule(r);
    }
    return true;
}

static_assert(rows_hold());

}  // namespace detail

}  // namespace kiv::rt
