// The math library's scalar functions applied lane by lane for vector kernels.
// One call per operation instead of one per lane keeps kernels small (every
// call spills every live vector), and the results are those of the very same
// scalar functions.
#include <cmath>

#include "codegen.hpp"

namespace kiv::jit::detail {

namespace {

// F is a template argument, so each instantiation is an ordinary function with its own address.
// The unnamed second operand is never read; it is there so that one-operand functions share the
// signature of the two-operand ones and fit the same table.
template <double (*F)(double)>
void unary(const double* a, const double*, double* out, std::uint64_t lanes) {
    // Lane l is read before it is written, so `out` may be the very array `a` points to; zero
    // lanes write nothing.
    for (std::uint64_t l = 0; l < lanes; ++l) out[l] = F(a[l]);
}
template <double (*F)(double, double)>
void binary(const double* a, const double* b, double* out, std::uint64_t lanes) {
    for (std::uint64_t l = 0; l < lanes; ++l) out[l] = F(a[l], b[l]);
}

// The std functions are overloaded for several types. Each wrapper pins down one double signature,
// which can then be named as a template argument.
double sin_(double x) { return std::sin(x); }
double cos_(double x) { return std::cos(x); }
double exp_(double x) { return std::exp(x); }
double tan_(double x) { return std::tan(x); }
double log_(double x) { return std::log(x); }
double log10_(double x) { return std::log10(x); }
double cbrt_(double x) { return std::cbrt(x); }
double asin_(double x) { return std::asin(x); }
double acos_(double x) { return std::acos(x); }
double atan_(double x) { return std::atan(x); }
double sinh_(double x) { return std::sinh(x); }
double cosh_(double x) { return std::cosh(x); }
double tanh_(double x) { return std::tanh(x); }
double asinh_(double x) { return std::asinh(x); }
double acosh_(double x) { return std::acosh(x); }
double atanh_(double x) { return std::atanh(x); }
double erf_(double x) { return std::erf(x); }
double pow_(double a, double b) { return std::pow(a, b); }
double atan2_(double a, double b) { return std::atan2(a, b); }
double hypot_(double a, double b) { return std::hypot(a, b); }

// Static storage, so the span lane_functions() returns stays valid for the life of the process.
constexpr LaneFunction kTable[] = {
    {"sin", unary<sin_>},     {"cos", unary<cos_>},       {"exp", unary<exp_>},
    {"tan", unary<tan_>},     {"log", unary<log_>},       {"log10", unary<log10_>},
    {"cbrt", unary<cbrt_>},   {"asin", unary<asin_>},     {"acos", unary<acos_>},
    {"atan", unary<atan_>},   {"sinh", unary<sinh_>},     {"cosh", unary<cosh_>},
    {"tanh", unary<tanh_>},   {"asinh", unary<asinh_>},   {"acosh", unary<acosh_>},
    {"atanh", unary<atanh_>}, {"erf", unary<erf_>},       {"pow", binary<pow_>},
    {"atan2", binary<atan2_>}, {"hypot", binary<hypot_>},
};

}  // namespace

std::span<const LaneFunction> lane_functions() { return kTable; }

// "sin" becomes "kiv_lanes_sin", a name that cannot be confused with the math library's own sin.
std::string lane_symbol(std::string_view name) {
    std::string s = "kiv_lanes_";
    s += name;
    return s;
}

}  // namespace kiv::jit::detail
