#include "rt/interp/interpret.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kiv::rt::detail {

namespace {

constexpr std::size_t kLanes = 8;

// Per-thread scratch, grown on demand and kept for the thread's life.
struct Scratch {
    std::vector<double> inputs;
    std::vector<double> registers;
    std::vector<double> lane_inputs;
    std::vector<const double*> lane_columns;
    std::vector<double> lane_registers;
};
thread_local Scratch scratch;

template <class V>
void grow(V& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
}

// One step at one point. The arithmetic is called inline here, through the
// same functions as the operation table's rows; the rest goes through the
// table: an indirect call for every add or mul costs more than the operation.
inline double eval_step(const Step& s, const double* in, const double* r) noexcept {
    if (s.kind != StepKind::Plain) return apply_fused(s.kind == StepKind::Fnma, r[s.y], r[s.x], r[s.z]);
    switch (s.op) {
        case Op::constant: return s.k;
        case Op::var:
        case Op::seed: return in[s.x];  // var and seed read their input
        case Op::neg: return op_neg(r[s.x]);
        case Op::abs: return op_abs(r[s.x]);
        case Op::sqrt: return op_sqrt(r[s.x]);
        case Op::add: return op_add(r[s.x], r[s.y]);
        case Op::mul: return op_mul(r[s.x], r[s.y]);
        case Op::div: return op_div(r[s.x], r[s.y]);
        case Op::lt: return op_lt(r[s.x], r[s.y]);
        case Op::le: return op_le(r[s.x], r[s.y]);
        case Op::select: return select_true(r[s.x]) ? r[s.y] : r[s.z];
        default: break;
    }
    return arity(s.op) == 1 ? apply_unary(s.op, r[s.x]) : apply_binary(s.op, r[s.x], r[s.y]);
}

inline void run_steps(const Step* steps, std::size_t count, const double* in, double* r) noexcept {
    for (std::size_t i = 0; i < count; ++i) r[i] = eval_step(steps[i], in, r);
}

void run_steps_generic(const Step* steps, std::size_t count, const double* in, double* r) noexcept {
    run_steps(steps, count, in, r);
}

// A block of W points per register (W a multiple of four), so that one
// dispatch of a step serves W points: eight lanes for short batches and
// tails, 32 where the registers of a block still fit in the caches.
constexpr std::size_t kWide = 32;

// Where a block's var and seed steps read: column k's W points begin at
// columns[k] + at (the caller's columns for a full block, a padded copy for a
// short one).
struct BlockInputs {
    const double* const* columns;
    std::uint64_t at;
};

// One step on all W lanes by lane-by-lane scalar code: the reference for the
// vector version, and what a machine without AVX2 and FMA runs.
template <std::size_t W>
inline void lanes_scalar(const Step& s, const BlockInputs& in, const double* a, const double* b, const double* c,
                         double* d) noexcept {
    if (s.kind != StepKind::Plain) {
        const bool negate = s.kind == StepKind::Fnma;
        for (std::size_t l = 0; l < W; ++l) d[l] = apply_fused(negate, b[l], a[l], c[l]);
        return;
    }
    switch (arity(s.op)) {
        case 0:
            if (s.op == Op::constant) {
                for (std::size_t l = 0; l < W; ++l) d[l] = s.k;
            } else {
                const double* src = in.columns[s.x] + in.at;
                for (std::size_t l = 0; l < W; ++l) d[l] = src[l];
            }
            return;
        case 1: {
            const auto f = info(s.op).unary;
            for (std::size_t l = 0; l < W; ++l) d[l] = f(a[l]);
            return;
        }
        case 2: {
            const auto f = info(s.op).binary;
            for (std::size_t l = 0; l < W; ++l) d[l] = f(a[l], b[l]);
            return;
        }
        case 3:
            for (std::size_t l = 0; l < W; ++l) d[l] = select_true(a[l]) ? b[l] : c[l];
            return;
    }
}

template <std::size_t W>
void run_lanes_generic(const Step* steps, std::size_t count, const BlockInputs& in, double* r) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        const Step& s = steps[i];
        lanes_scalar<W>(s, in, r + std::size_t{s.x} * W, r + std::size_t{s.y} * W, r + std::size_t{s.z} * W,
                        r + i * W);
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// A NaN result as the standard NaN, as the scalar path gives it: which NaN the
// instruction passed on depends on the order the compiler put its operands in.
__attribute__((target("avx2,fma"))) inline __m256d canonical(__m256d v, __m256d nan) noexcept {
    return _mm256_blendv_pd(v, nan, _mm256_cmp_pd(v, v, _CMP_UNORD_Q));
}

// The arithmetic steps as AVX2/FMA instructions. Each one is the exact IEEE
// operation of the scalar path (one rounding, no contraction), so lane results
// are bit for bit those of the one-point path; the math functions stay scalar.
// One dispatch per step, then a loop over the block's groups of four.
template <std::size_t W>
__attribute__((target("avx2,fma"))) void run_lanes_avx2(const Step* steps, std::size_t count, const BlockInputs& in,
                                                        double* r) noexcept {
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d nan = _mm256_set1_pd(kNaN);
#define KIV_EACH_GROUP(expr)                                                      \
    for (std::size_t h = 0; h < W; h += 4) _mm256_storeu_pd(d + h, (expr));       \
    break
#define A _mm256_loadu_pd(a + h)
#define B _mm256_loadu_pd(b + h)
#define C _mm256_loadu_pd(c + h)
    for (std::size_t i = 0; i < count; ++i) {
        const Step& s = steps[i];
        const double* a = r + std::size_t{s.x} * W;
        const double* b = r + std::size_t{s.y} * W;
        const double* c = r + std::size_t{s.z} * W;
        double* d = r + i * W;
        if (s.kind == StepKind::Fma) {
            for (std::size_t h = 0; h < W; h += 4) _mm256_storeu_pd(d + h, canonical(_mm256_fmadd_pd(B, A, C), nan));
            continue;
        }
        if (s.kind == StepKind::Fnma) {
            for (std::size_t h = 0; h < W; h += 4) _mm256_storeu_pd(d + h, canonical(_mm256_fnmadd_pd(B, A, C), nan));
            continue;
        }
        switch (s.op) {
            case Op::constant: KIV_EACH_GROUP(_mm256_set1_pd(s.k));
            case Op::var:
            case Op::seed: {
                const double* src = in.columns[s.x] + in.at;
                KIV_EACH_GROUP(_mm256_loadu_pd(src + h));
            }
            case Op::neg: KIV_EACH_GROUP(_mm256_xor_pd(A, sign));
            case Op::abs: KIV_EACH_GROUP(_mm256_andnot_pd(sign, A));
            case Op::sqrt: KIV_EACH_GROUP(canonical(_mm256_sqrt_pd(A), nan));
            case Op::add: KIV_EACH_GROUP(canonical(_mm256_add_pd(A, B), nan));
            case Op::mul: KIV_EACH_GROUP(canonical(_mm256_mul_pd(A, B), nan));
            case Op::div: KIV_EACH_GROUP(canonical(_mm256_div_pd(A, B), nan));
            case Op::lt: KIV_EACH_GROUP(_mm256_and_pd(_mm256_cmp_pd(A, B, _CMP_LT_OQ), one));
            case Op::le: KIV_EACH_GROUP(_mm256_and_pd(_mm256_cmp_pd(A, B, _CMP_LE_OQ), one));
            // A zero of either sign chooses f; NaN compares unequal and chooses t.
            case Op::select: KIV_EACH_GROUP(_mm256_blendv_pd(B, C, _mm256_cmp_pd(A, zero, _CMP_EQ_OQ)));
            // Compares and selects, and calls of the math library: lane by lane.
            case Op::sign: case Op::max: case Op::min:
            case Op::sin: case Op::cos: case Op::exp: case Op::tan: case Op::log: case Op::log10:
            case Op::cbrt: case Op::asin: case Op::acos: case Op::atan: case Op::sinh: case Op::cosh:
            case Op::tanh: case Op::asinh: case Op::acosh: case Op::atanh: case Op::erf: case Op::pow:
            case Op::atan2: case Op::hypot:
                lanes_scalar<W>(s, in, a, b, c, d);
                break;
        }
    }
#undef C
#undef B
#undef A
#undef KIV_EACH_GROUP
}

// The one-point loop built again for FMA machines, where fma is one inline
// instruction instead of a call into the math library (exactly rounded both ways).
__attribute__((target("avx2,fma"), flatten)) void run_steps_fma(const Step* steps, std::size_t count,
                                                                  const double* in, double* r) noexcept {
    run_steps(steps, count, in, r);
}

using Runner = void (*)(const Step*, std::size_t, const double*, double*) noexcept;
const bool has_avx2_fma = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}();
template <std::size_t W>
void run_lanes(const Step* steps, std::size_t count, const BlockInputs& in, double* r) noexcept {
    if (has_avx2_fma)
        run_lanes_avx2<W>(steps, count, in, r);
    else
        run_lanes_generic<W>(steps, count, in, r);
}
const Runner run_one = has_avx2_fma ? Runner{&run_steps_fma} : Runner{&run_steps_generic};
#else
template <std::size_t W>
void run_lanes(const Step* steps, std::size_t count, const BlockInputs& in, double* r) noexcept {
    run_lanes_generic<W>(steps, count, in, r);
}
constexpr auto run_one = &run_steps_generic;
#endif

// Runs the block of W points beginning at point s, of which m are real.
template <std::size_t W>
void run_block(const Graph<double>& g, const double* const* inputs, const Outputs& out, std::uint64_t s,
               std::size_t m, double* r) noexcept {
    BlockInputs in{inputs, s};
    if (m < W) {
        // Short blocks repeat the last real point, so no lane computes on garbage.
        const std::size_t nin = g.input_count();
        double* padded = scratch.lane_inputs.data();
        for (std::size_t k = 0; k < nin; ++k) {
            const double* src = inputs[k] + s;
            double* dst = padded + k * W;
            for (std::size_t l = 0; l < m; ++l) dst[l] = src[l];
            for (std::size_t l = m; l < W; ++l) dst[l] = src[m - 1];
            scratch.lane_columns[k] = dst;
        }
        in = {scratch.lane_columns.data(), 0};
    }
    run_lanes<W>(g.steps.data(), g.steps.size(), in, r);
    const std::uint32_t* oreg = g.output_registers.data();
    std::size_t o = 0;
    for (int b = 0; b < 3; ++b)
        for (double* col : out.block[b]) {
            const double* src = r + std::size_t{oreg[o++]} * W;
            double* dst = col + s;
            for (std::size_t l = 0; l < m; ++l) dst[l] = src[l];
        }
}

// Wide blocks pay while a block's registers stay in the second-level cache.
constexpr std::size_t kWideRegisterBytes = std::size_t{1} << 20;

}  // namespace

void run_step(const Step& s, const double* inputs, double* registers, std::uint32_t i) noexcept {
    registers[i] = eval_step(s, inputs, registers);
}

void run_scalar(const Graph<double>& g, const double* inputs, double* registers) noexcept {
    run_one(g.steps.data(), g.steps.size(), inputs, registers);
}

void interpret(const Graph<double>& g, const double* const* inputs, const Outputs& out, std::uint64_t n) {
    const std::size_t nin = g.input_count();
    const std::size_t nsteps = g.steps.size();
    const std::uint32_t* oreg = g.output_registers.data();
    if (n == 0) return;

    if (n < kLanes) {
        grow(scratch.inputs, nin);
        grow(scratch.registers, nsteps);
        double* in = scratch.inputs.data();
        double* r = scratch.registers.data();
        for (std::uint64_t j = 0; j < n; ++j) {
            for (std::size_t k = 0; k < nin; ++k) in[k] = inputs[k][j];
            run_scalar(g, in, r);
            std::size_t o = 0;
            for (int b = 0; b < 3; ++b)
                for (double* col : out.block[b]) col[j] = r[oreg[o++]];
        }
        return;
    }

    const bool wide = nsteps * kWide * sizeof(double) <= kWideRegisterBytes;
    grow(scratch.lane_inputs, nin * kWide);
    grow(scratch.lane_columns, nin);
    grow(scratch.lane_registers, nsteps * (wide ? kWide : kLanes));
    double* r = scratch.lane_registers.data();
    std::uint64_t s = 0;
    if (wide)
        for (; n - s >= kWide; s += kWide) run_block<kWide>(g, inputs, out, s, kWide, r);
    for (; s < n; s += kLanes)
        run_block<kLanes>(g, inputs, out, s, static_cast<std::size_t>(std::min<std::uint64_t>(n - s, kLanes)), r);
}

}  // namespace kiv::rt::detail
