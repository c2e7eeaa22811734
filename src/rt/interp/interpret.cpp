#include "rt/interp/interpret.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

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
        case StepKind::Fma: return std::fma(r[s.y], r[s.x], r[s.z]);
        case StepKind::Fnma: return std::fma(-r[s.y], r[s.x], r[s.z]);
        case StepKind::Plain: break;
    }
    switch (s.op) {
        case Op::constant: return s.k;
        case Op::var:
        case Op::seed: return in[s.x];
        case Op::select: return select_true(r[s.x]) ? r[s.y] : r[s.z];
        default: break;
    }
    if (arity(s.op) == 1) return apply_unary(s.op, r[s.x]);
    return apply_binary(s.op, r[s.x], r[s.y]);
}

// Eight lanes per register. The arithmetic cases are written so that they
// compile to vector instructions; the math functions go lane by lane through
// the same scalar functions as the one-point path, so results agree bit for bit.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
void run_lanes(const Step* steps, std::size_t count, const double* __restrict in,
               double* __restrict r) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        const Step& s = steps[i];
        double* __restrict d = r + i * kLanes;
        const double* a = r + std::size_t{s.x} * kLanes;
        const double* b = r + std::size_t{s.y} * kLanes;
        const double* c = r + std::size_t{s.z} * kLanes;
        if (s.kind == StepKind::Fma) {
            for (std::size_t l = 0; l < kLanes; ++l) d[l] = std::fma(b[l], a[l], c[l]);
            continue;
        }
        if (s.kind == StepKind::Fnma) {
            for (std::size_t l = 0; l < kLanes; ++l) d[l] = std::fma(-b[l], a[l], c[l]);
            continue;
        }
        switch (s.op) {
            case Op::constant:
                for (std::size_t l = 0; l < kLanes; ++l) d[l] = s.k;
                break;
            case Op::var:
            case Op::seed: {
                const double* src = in + std::size_t{s.x} * kLanes;
                for (std::size_t l = 0; l < kLanes; ++l) d[l] = src[l];
                break;
            }
            case Op::neg:
                for (std::size_t l = 0; l < kLanes; ++l) d[l] = -a[l];
                break;
            case Op::abs:
                for (std::size_t l = 0; l < kLanes; ++l) d[l] = std::fabs(a[l]);
                break;
            case Op::sqrt:
                for (std::size_t l = 0; l < kLanes; ++l) d[l] = std::sqrt(a[l]);
                break;
            case Op::add:
                for (std::size_t l = 0; l < kLanes; ++l) d[l] = a[l] + b[l];
                break;
            case Op::mul:
                for (std::size_t l = 0; l < kLanes; ++l) d[l] = a[l] * b[l];
                break;
            case Op::div:
                for (std::size_t l = 0; l < kLanes; ++l) d[l] = a[l] / b[l];
                break;
            case Op::lt:
                for (std::size_t l = 0; l < kLanes; ++l) d[l] = a[l] < b[l] ? 1.0 : 0.0;
                break;
            case Op::le:
                for (std::size_t l = 0; l < kLanes; ++l) d[l] = a[l] <= b[l] ? 1.0 : 0.0;
                break;
            case Op::select:
                for (std::size_t l = 0; l < kLanes; ++l) d[l] = a[l] == 0.0 ? c[l] : b[l];
                break;
            default:
                if (arity(s.op) == 1)
                    for (std::size_t l = 0; l < kLanes; ++l) d[l] = apply_unary(s.op, a[l]);
                else
                    for (std::size_t l = 0; l < kLanes; ++l) d[l] = apply_binary(s.op, a[l], b[l]);
                break;
        }
    }
}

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
