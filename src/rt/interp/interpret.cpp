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
    std::vector<double> lane_registers;
};
thread_local Scratch scratch;

template <class V>
void grow(V& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
}

inline double eval_step(const Step& s, const double* in, const double* r) noexcept {
    switch (s.kind) {
        case StepKind::Fma: return apply_fused(false, r[s.y], r[s.x], r[s.z]);
        case StepKind::Fnma: return apply_fused(true, r[s.y], r[s.x], r[s.z]);
        case StepKind::Plain: break;
    }
    switch (arity(s.op)) {
        case 0: return s.op == Op::constant ? s.k : in[s.x];  // var and seed read their input
        case 1: return apply_unary(s.op, r[s.x]);
        case 2: return apply_binary(s.op, r[s.x], r[s.y]);
        case 3: return select_true(r[s.x]) ? r[s.y] : r[s.z];
    }
    return kNaN;  // no operation has another arity
}

// Eight lanes per register, as two groups of four.
// One step on all eight lanes by lane-by-lane scalar code: the reference for the
// vector version, and what a machine without AVX2 and FMA runs.
inline void lanes_scalar(const Step& s, const double* in, const double* a, const double* b, const double* c,
                         double* d) noexcept {
    if (s.kind != StepKind::Plain) {
        const bool negate = s.kind == StepKind::Fnma;
        for (std::size_t l = 0; l < kLanes; ++l) d[l] = apply_fused(negate, b[l], a[l], c[l]);
        return;
    }
    switch (arity(s.op)) {
        case 0:
            if (s.op == Op::constant) {
                for (std::size_t l = 0; l < kLanes; ++l) d[l] = s.k;
            } else {
                const double* src = in + std::size_t{s.x} * kLanes;
                for (std::size_t l = 0; l < kLanes; ++l) d[l] = src[l];
            }
            return;
        case 1:
            for (std::size_t l = 0; l < kLanes; ++l) d[l] = apply_unary(s.op, a[l]);
            return;
        case 2:
            for (std::size_t l = 0; l < kLanes; ++l) d[l] = apply_binary(s.op, a[l], b[l]);
            return;
        case 3:
            for (std::size_t l = 0; l < kLanes; ++l) d[l] = select_true(a[l]) ? b[l] : c[l];
            return;
    }
}

void run_lanes_generic(const Step* steps, std::size_t count, const double* in, double* r) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        const Step& s = steps[i];
        lanes_scalar(s, in, r + std::size_t{s.x} * kLanes, r + std::size_t{s.y} * kLanes,
                     r + std::size_t{s.z} * kLanes, r + i * kLanes);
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
__attribute__((target("avx2,fma"))) void run_lanes_avx2(const Step* steps, std::size_t count, const double* in,
                                                        double* r) noexcept {
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d nan = _mm256_set1_pd(kNaN);
    for (std::size_t i = 0; i < count; ++i) {
        const Step& s = steps[i];
        const double* a = r + std::size_t{s.x} * kLanes;
        const double* b = r + std::size_t{s.y} * kLanes;
        const double* c = r + std::size_t{s.z} * kLanes;
        double* d = r + i * kLanes;
        for (std::size_t h = 0; h < kLanes; h += 4) {
            __m256d v;
            if (s.kind == StepKind::Fma) {
                v = canonical(_mm256_fmadd_pd(_mm256_loadu_pd(b + h), _mm256_loadu_pd(a + h), _mm256_loadu_pd(c + h)), nan);
            } else if (s.kind == StepKind::Fnma) {
                v = canonical(_mm256_fnmadd_pd(_mm256_loadu_pd(b + h), _mm256_loadu_pd(a + h), _mm256_loadu_pd(c + h)), nan);
            } else {
                switch (s.op) {
                    case Op::constant: v = _mm256_set1_pd(s.k); break;
                    case Op::var:
                    case Op::seed: v = _mm256_loadu_pd(in + std::size_t{s.x} * kLanes + h); break;
                    case Op::neg: v = _mm256_xor_pd(_mm256_loadu_pd(a + h), sign); break;
                    case Op::abs: v = _mm256_andnot_pd(sign, _mm256_loadu_pd(a + h)); break;
                    case Op::sqrt: v = canonical(_mm256_sqrt_pd(_mm256_loadu_pd(a + h)), nan); break;
                    case Op::add: v = canonical(_mm256_add_pd(_mm256_loadu_pd(a + h), _mm256_loadu_pd(b + h)), nan); break;
                    case Op::mul: v = canonical(_mm256_mul_pd(_mm256_loadu_pd(a + h), _mm256_loadu_pd(b + h)), nan); break;
                    case Op::div: v = canonical(_mm256_div_pd(_mm256_loadu_pd(a + h), _mm256_loadu_pd(b + h)), nan); break;
                    case Op::lt: v = _mm256_and_pd(_mm256_cmp_pd(_mm256_loadu_pd(a + h), _mm256_loadu_pd(b + h), _CMP_LT_OQ), one); break;
                    case Op::le: v = _mm256_and_pd(_mm256_cmp_pd(_mm256_loadu_pd(a + h), _mm256_loadu_pd(b + h), _CMP_LE_OQ), one); break;
                    case Op::select:
                        // A zero of either sign chooses f; NaN compares unequal and chooses t.
                        v = _mm256_blendv_pd(_mm256_loadu_pd(b + h), _mm256_loadu_pd(c + h), _mm256_cmp_pd(_mm256_loadu_pd(a + h), zero, _CMP_EQ_OQ));
                        break;
                    // Compares and selects, and calls of the math library: lane by lane.
                    case Op::sign: case Op::max: case Op::min:
                    case Op::sin: case Op::cos: case Op::exp: case Op::tan: case Op::log: case Op::log10:
                    case Op::cbrt: case Op::asin: case Op::acos: case Op::atan: case Op::sinh: case Op::cosh:
                    case Op::tanh: case Op::asinh: case Op::acosh: case Op::atanh: case Op::erf: case Op::pow:
                    case Op::atan2: case Op::hypot:
                        lanes_scalar(s, in, a, b, c, d);
                        h = kLanes;
                        continue;
                }
            }
            _mm256_storeu_pd(d + h, v);
        }
    }
}

using LaneRunner = void (*)(const Step*, std::size_t, const double*, double*) noexcept;
const LaneRunner run_lanes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? LaneRunner{&run_lanes_avx2}
                                                                           : LaneRunner{&run_lanes_generic};
}();
#else
constexpr auto run_lanes = &run_lanes_generic;
#endif

}  // namespace

void run_step(const Step& s, const double* inputs, double* registers, std::uint32_t i) noexcept {
    registers[i] = eval_step(s, inputs, registers);
}

void run_scalar(const Graph<double>& g, const double* inputs, double* registers) noexcept {
    const Step* steps = g.steps.data();
    const std::size_t count = g.steps.size();
    for (std::size_t i = 0; i < count; ++i) registers[i] = eval_step(steps[i], inputs, registers);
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

    grow(scratch.lane_inputs, nin * kLanes);
    grow(scratch.lane_registers, nsteps * kLanes);
    double* in = scratch.lane_inputs.data();
    double* r = scratch.lane_registers.data();
    for (std::uint64_t s = 0; s < n; s += kLanes) {
        const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(n - s, kLanes));
        // Short blocks repeat the last real point, so no lane computes on garbage.
        for (std::size_t k = 0; k < nin; ++k) {
            const double* src = inputs[k] + s;
            double* dst = in + k * kLanes;
            for (std::size_t l = 0; l < m; ++l) dst[l] = src[l];
            for (std::size_t l = m; l < kLanes; ++l) dst[l] = src[m - 1];
        }
        run_lanes(g.steps.data(), nsteps, in, r);
        std::size_t o = 0;
        for (int b = 0; b < 3; ++b)
            for (double* col : out.block[b]) {
                const double* src = r + std::size_t{oreg[o++]} * kLanes;
                double* dst = col + s;
                for (std::size_t l = 0; l < m; ++l) dst[l] = src[l];
            }
    }
}

}  // namespace kiv::rt::detail
