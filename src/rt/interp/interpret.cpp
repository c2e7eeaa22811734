#include "rt/interp/interpret.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "rt/interp/schedule.hpp"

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
        case Op::constant: return s.constant();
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

// A fused run's step: the fused step with the sign of its addend flipped as
// well where the kind says (negation is exact, so still one rounding).
inline double fused_run(RunKind k, double b, double a, double c) noexcept {
    const bool product = k == RunKind::Fnma || k == RunKind::Fnms;
    const bool addend = k == RunKind::Fms || k == RunKind::Fnms;
    return apply_fused(product, b, a, addend ? -c : c);
}
// The same with the kind known where the loop is compiled.
template <RunKind K>
inline double fused_run(double b, double a, double c) noexcept {
    return fused_run(K, b, a, c);
}

// Where Out entries write: an Out index names block index >> kOutBlockShift
// and output index & kOutMask of it (rt/interp/schedule.hpp), and a block's W points
// begin at element `at`, of which `real` are points.
struct BlockOutputs {
    const Outputs& columns;
    std::uint64_t at;
    std::size_t real;

    double* column(std::uint32_t index) const noexcept {
        return columns.block[index >> kOutBlockShift][index & kOutMask];
    }
};

// The schedule at one point: one dispatch per run, then a loop without
// branches over the run's steps. o walks the register stream, x the indices.
inline void run_schedule(const Schedule& sc, const std::uint32_t* o, const double* in, double* r,
                         const BlockOutputs& out) noexcept {
    const std::uint32_t* x = sc.indices.data();
    const double* k = sc.constants.data();
#define KIV_EACH_STEP(width, expr)                           \
    for (std::uint32_t j = 0; j < n; ++j, o += (width) + 1) { \
        const std::uint32_t* q = o + 1;                              \
        r[o[0]] = (expr);                                    \
    }                                                        \
    break
#define KIV_EACH_INPUT(expr)                                  \
    for (std::uint32_t j = 0; j < n; ++j, ++o, ++x) r[o[0]] = (expr); \
    break
#define KIV_FUSED(K) KIV_EACH_STEP(3, fused_run<K>(r[q[1]], r[q[0]], r[q[2]]))
    for (const Run& run : sc.runs) {
        const std::uint32_t n = run.count;
        switch (run.kind) {
            case RunKind::Fma: KIV_FUSED(RunKind::Fma);
            case RunKind::Fnma: KIV_FUSED(RunKind::Fnma);
            case RunKind::Fms: KIV_FUSED(RunKind::Fms);
            case RunKind::Fnms: KIV_FUSED(RunKind::Fnms);
            case RunKind::Sub: KIV_EACH_STEP(2, op_sub(r[q[0]], r[q[1]]));
            case RunKind::Out:
                for (std::uint32_t j = 0; j < n; ++j, ++o, ++x) out.column(x[0])[out.at] = r[o[0]];
                break;
            case RunKind::Plain:
                switch (run.op) {
                    case Op::constant: KIV_EACH_INPUT(k[x[0]]);
                    case Op::var:
                    case Op::seed: KIV_EACH_INPUT(in[x[0]]);
                    case Op::neg: KIV_EACH_STEP(1, op_neg(r[q[0]]));
                    case Op::abs: KIV_EACH_STEP(1, op_abs(r[q[0]]));
                    case Op::sqrt: KIV_EACH_STEP(1, op_sqrt(r[q[0]]));
                    case Op::add: KIV_EACH_STEP(2, op_add(r[q[0]], r[q[1]]));
                    case Op::mul: KIV_EACH_STEP(2, op_mul(r[q[0]], r[q[1]]));
                    case Op::div: KIV_EACH_STEP(2, op_div(r[q[0]], r[q[1]]));
                    case Op::lt: KIV_EACH_STEP(2, op_lt(r[q[0]], r[q[1]]));
                    case Op::le: KIV_EACH_STEP(2, op_le(r[q[0]], r[q[1]]));
                    case Op::select: KIV_EACH_STEP(3, select_true(r[q[0]]) ? r[q[1]] : r[q[2]]);
                    default:
                        if (arity(run.op) == 1) {
                            const auto f = info(run.op).unary;
                            KIV_EACH_STEP(1, f(r[q[0]]));
                        } else {
                            const auto f = info(run.op).binary;
                            KIV_EACH_STEP(2, f(r[q[0]], r[q[1]]));
                        }
                }
                break;
        }
    }
#undef KIV_FUSED
#undef KIV_EACH_INPUT
#undef KIV_EACH_STEP
}

inline void run_schedule(const Schedule& sc, const double* in, double* r, const BlockOutputs& out) noexcept {
    run_schedule(sc, sc.stream.data(), in, r, out);
}

void run_schedule_generic(const Schedule& sc, const double* in, double* r, const BlockOutputs& out) noexcept {
    run_schedule(sc, in, r, out);
}

// A block of W points per register (W a multiple of four), so that each step
// of a run serves W points: eight lanes for short batches and
// tails, 32 where the registers of a block still fit in the caches.
constexpr std::size_t kWide = 32;

// Where a block's var and seed steps read: column k's W points begin at
// columns[k] + at (the caller's columns for a full block, a padded copy for a
// short one).
struct BlockInputs {
    const double* const* columns;
    std::uint64_t at;
};

// A batch's columns are many streams read or written side by side, more than
// the hardware prefetcher follows: while one block of a column is used, the
// lines of the block after the next are asked for (the next one is on its way
// already). A prefetch never faults, past a column's end too.
template <std::size_t W, int Write>
inline void prefetch_next(const double* column) noexcept {
    for (std::size_t h = 0; h < W; h += 8) __builtin_prefetch(column + 2 * W + h, Write, 3);
}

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
                const double k = s.constant();
                for (std::size_t l = 0; l < W; ++l) d[l] = k;
            } else {
                const double* src = in.columns[s.x] + in.at;
                for (std::size_t l = 0; l < W; ++l) d[l] = src[l];
                prefetch_next<W, 0>(src);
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

// The copies of an Out run's entries for a block: its real points only.
template <std::size_t W>
inline void copy_out(const std::uint32_t* o, const std::uint32_t* x, std::uint32_t n, const double* r,
                     const BlockOutputs& out) noexcept {
    if (out.real == W) {
        for (std::uint32_t j = 0; j < n; ++j) {
            const double* src = r + std::size_t{o[j]} * W;
            double* dst = out.column(x[j]) + out.at;
            for (std::size_t l = 0; l < W; ++l) dst[l] = src[l];
            prefetch_next<W, 1>(dst);
        }
        return;
    }
    for (std::uint32_t j = 0; j < n; ++j) {
        const double* src = r + std::size_t{o[j]} * W;
        double* dst = out.column(x[j]) + out.at;
        for (std::size_t l = 0; l < out.real; ++l) dst[l] = src[l];
    }
}

template <std::size_t W>
void run_lanes_generic(const Schedule& sc, const std::uint32_t* o, const BlockInputs& in, double* r,
                       const BlockOutputs& out) noexcept {
    const std::uint32_t* x = sc.indices.data();
    for (const Run& run : sc.runs) {
        if (run.kind == RunKind::Out) {
            copy_out<W>(o, x, run.count, r, out);
            o += run.count;
            x += run.count;
            continue;
        }
        const std::uint32_t width = run_width(run);
        for (std::uint32_t j = 0; j < run.count; ++j, o += width + 1) {
            double* d = r + std::size_t{o[0]} * W;
            const std::uint32_t* q = o + 1;
            const double* a = width > 0 ? r + std::size_t{q[0]} * W : nullptr;
            const double* b = width > 1 ? r + std::size_t{q[1]} * W : nullptr;
            const double* c = width > 2 ? r + std::size_t{q[2]} * W : nullptr;
            if (run.kind == RunKind::Sub) {
                for (std::size_t l = 0; l < W; ++l) d[l] = op_sub(a[l], b[l]);
            } else if (run.kind != RunKind::Plain) {
                for (std::size_t l = 0; l < W; ++l) d[l] = fused_run(run.kind, b[l], a[l], c[l]);
            } else {
                Step s;
                s.op = run.op;
                if (width == 0) {
                    s.x = *x++;
                    if (run.op == Op::constant) s.set_constant(sc.constants[s.x]);
                }
                lanes_scalar<W>(s, in, a, b, c, d);
            }
        }
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// VCANON: a NaN result as the standard NaN, as the scalar path gives it:
// which NaN the instruction passed on depends on the order the compiler put
// its operands in. VSELECT(c, t, f): f where c is a zero of either sign, t
// elsewhere (a NaN compares unequal). Comparisons give 1.0 or 0.0.
#define KIV_SIMD_TARGET "avx2,fma"
#define KIV_SIMD_NAME run_lanes_avx2
#define V __m256d
#define VN 4
#define VLOAD _mm256_loadu_pd
#define VSTORE _mm256_storeu_pd
#define VSET1 _mm256_set1_pd
#define VADD _mm256_add_pd
#define VSUB _mm256_sub_pd
#define VMUL _mm256_mul_pd
#define VDIV _mm256_div_pd
#define VSQRT _mm256_sqrt_pd
#define VFMADD _mm256_fmadd_pd
#define VFNMADD _mm256_fnmadd_pd
#define VFMSUB _mm256_fmsub_pd
#define VFNMSUB _mm256_fnmsub_pd
#define VNEG(a) _mm256_xor_pd((a), _mm256_set1_pd(-0.0))
#define VABS(a) _mm256_andnot_pd(_mm256_set1_pd(-0.0), (a))
#define VLT(a, b) _mm256_and_pd(_mm256_cmp_pd((a), (b), _CMP_LT_OQ), _mm256_set1_pd(1.0))
#define VLE(a, b) _mm256_and_pd(_mm256_cmp_pd((a), (b), _CMP_LE_OQ), _mm256_set1_pd(1.0))
#define VSELECT(c, t, f) _mm256_blendv_pd((t), (f), _mm256_cmp_pd((c), _mm256_setzero_pd(), _CMP_EQ_OQ))
#define VCANON(v, nan) _mm256_blendv_pd((v), (nan), _mm256_cmp_pd((v), (v), _CMP_UNORD_Q))
#include "rt/interp/lanes_simd.hpp"  // once per instruction set

// The same with AVX-512: half the instructions a block, where the front end
// is what a step costs.
#define KIV_SIMD_TARGET "avx512f,avx2,fma"
#define KIV_SIMD_NAME run_lanes_avx512
#define V __m512d
#define VN 8
#define VLOAD _mm512_loadu_pd
#define VSTORE _mm512_storeu_pd
#define VSET1 _mm512_set1_pd
#define VADD _mm512_add_pd
#define VSUB _mm512_sub_pd
#define VMUL _mm512_mul_pd
#define VDIV _mm512_div_pd
// The same instruction under a full mask: GCC's _mm512_sqrt_pd starts from an
// undefined vector that its own -Wmaybe-uninitialized then reports.
#define VSQRT(a) _mm512_maskz_sqrt_pd(__mmask8{0xFF}, (a))
#define VFMADD _mm512_fmadd_pd
#define VFNMADD _mm512_fnmadd_pd
#define VFMSUB _mm512_fmsub_pd
#define VFNMSUB _mm512_fnmsub_pd
#define VNEG(a) _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(a), _mm512_set1_epi64(INT64_MIN)))
#define VABS(a) _mm512_abs_pd(a)
#define VLT(a, b) _mm512_maskz_mov_pd(_mm512_cmp_pd_mask((a), (b), _CMP_LT_OQ), _mm512_set1_pd(1.0))
#define VLE(a, b) _mm512_maskz_mov_pd(_mm512_cmp_pd_mask((a), (b), _CMP_LE_OQ), _mm512_set1_pd(1.0))
#define VSELECT(c, t, f) _mm512_mask_mov_pd((t), _mm512_cmp_pd_mask((c), _mm512_setzero_pd(), _CMP_EQ_OQ), (f))
#define VCANON(v, nan) _mm512_mask_mov_pd((v), _mm512_cmp_pd_mask((v), (v), _CMP_UNORD_Q), (nan))
#include "rt/interp/lanes_simd.hpp"  // once per instruction set

// The one-point loop built again for FMA machines, where fma is one inline
// instruction instead of a call into the math library (exactly rounded both ways).
__attribute__((target("avx2,fma"), flatten)) void run_steps_fma(const Step* steps, std::size_t count,
                                                                  const double* in, double* r) noexcept {
    run_steps(steps, count, in, r);
}
__attribute__((target("avx2,fma"), flatten)) void run_schedule_fma(const Schedule& sc, const double* in,
                                                                     double* r, const BlockOutputs& out) noexcept {
    run_schedule(sc, in, r, out);
}

using Runner = void (*)(const Step*, std::size_t, const double*, double*) noexcept;
using ScheduleRunner = void (*)(const Schedule&, const double*, double*, const BlockOutputs&) noexcept;
const bool has_avx2_fma = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}();
const bool has_avx512 = has_avx2_fma && __builtin_cpu_supports("avx512f");
const LanePath best_path = has_avx512 ? LanePath::avx512 : has_avx2_fma ? LanePath::avx2 : LanePath::portable;
thread_local LanePath lane_path = best_path;
template <std::size_t W>
void run_lanes(const Schedule& sc, const std::uint32_t* o, const BlockInputs& in, double* r,
               const BlockOutputs& out) noexcept {
    switch (lane_path) {
        case LanePath::avx512: return run_lanes_avx512<W>(sc, o, in, r, out);
        case LanePath::avx2: return run_lanes_avx2<W>(sc, o, in, r, out);
        case LanePath::portable: return run_lanes_generic<W>(sc, o, in, r, out);
    }
}
const Runner run_one = has_avx2_fma ? Runner{&run_steps_fma} : Runner{&run_steps_generic};
const ScheduleRunner run_point =
    has_avx2_fma ? ScheduleRunner{&run_schedule_fma} : ScheduleRunner{&run_schedule_generic};
#else
const LanePath best_path = LanePath::portable;
template <std::size_t W>
void run_lanes(const Schedule& sc, const std::uint32_t* o, const BlockInputs& in, double* r,
               const BlockOutputs& out) noexcept {
    run_lanes_generic<W>(sc, o, in, r, out);
}
constexpr auto run_one = &run_steps_generic;
constexpr auto run_point = &run_schedule_generic;
#endif

// Runs the block of W points beginning at point s, of which m are real.
template <std::size_t W>
void run_block(const Schedule& sc, std::size_t nin, const double* const* inputs, const Outputs& columns,
               std::uint64_t s, std::size_t m, double* r) noexcept {
    BlockInputs in{inputs, s};
    if (m < W) {
        // Short blocks repeat the last real point, so no lane computes on garbage.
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
    const BlockOutputs out{columns, s, m};
    run_lanes<W>(sc, sc.stream.data(), in, r, out);
}

// Wide blocks pay while a block's registers stay in the second-level cache.
constexpr std::size_t kWideRegisterBytes = std::size_t{1} << 20;

}  // namespace

std::vector<LanePath> lane_paths() {
    std::vector<LanePath> out{LanePath::portable};
    if (best_path >= LanePath::avx2) out.push_back(LanePath::avx2);
    if (best_path >= LanePath::avx512) out.push_back(LanePath::avx512);
    return out;
}

void use_lane_path(LanePath path) noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
    lane_path = std::min(path, best_path);
#else
    (void)path;
#endif
}

void run_step(const Step& s, const double* inputs, double* registers, std::uint32_t i) noexcept {
    registers[i] = eval_step(s, inputs, registers);
}

void run_scalar(const Graph<double>& g, const double* inputs, double* registers) noexcept {
    run_one(g.steps.data(), g.steps.size(), inputs, registers);
}

void interpret(const Compiled<double>& program, const double* const* inputs, const Outputs& out, std::uint64_t n) {
    const std::size_t nin = program.graph->input_count();
    const Schedule& sc = program.schedule(out.read);
    const std::size_t nregs = std::max<std::uint64_t>(sc.registers, 1);
    if (n == 0) return;

    if (n < kLanes) {
        grow(scratch.inputs, nin);
        grow(scratch.registers, nregs);
        double* in = scratch.inputs.data();
        double* r = scratch.registers.data();
        for (std::uint64_t j = 0; j < n; ++j) {
            for (std::size_t k = 0; k < nin; ++k) in[k] = inputs[k][j];
            run_point(sc, in, r, BlockOutputs{out, j, 1});
        }
        return;
    }

    const bool wide = nregs * kWide * sizeof(double) <= kWideRegisterBytes;
    grow(scratch.lane_inputs, nin * kWide);
    grow(scratch.lane_columns, nin);
    grow(scratch.lane_registers, nregs * (wide ? kWide : kLanes));
    double* r = scratch.lane_registers.data();
    std::uint64_t s = 0;
    if (wide)
        for (; n - s >= kWide; s += kWide) run_block<kWide>(sc, nin, inputs, out, s, kWide, r);
    for (; s < n; s += kLanes)
        run_block<kLanes>(sc, nin, inputs, out, s, static_cast<std::size_t>(std::min<std::uint64_t>(n - s, kLanes)), r);
}

}  // namespace kiv::rt::detail
