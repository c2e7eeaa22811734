// Included once per instruction set, so without an include guard.
// The arithmetic steps of a block of W points as vector instructions, written
// once for every vector width: interpret.cpp includes this header once per
// instruction set, with KIV_SIMD_TARGET (the target attribute), KIV_SIMD_NAME
// (the function), V (the vector type, VN doubles) and the V* operations
// defined, which it undefines again. Each operation is the exact IEEE operation of the scalar path (one
// rounding, no contraction), so lane results are bit for bit those of the
// one-point path; the math functions stay scalar, lane by lane.
//
// One dispatch per run, then for each step a loop over the block's vectors.
template <std::size_t W>
__attribute__((target(KIV_SIMD_TARGET))) void KIV_SIMD_NAME(const Schedule& sc, const std::uint32_t* o,
                                                            const BlockInputs& in, double* r,
                                                            const BlockOutputs& out) noexcept {
    static_assert(W % VN == 0);
    const V nan = VSET1(kNaN);
    const std::uint32_t* x = sc.indices.data();
#define KIV_EACH_STEP(width, expr)                                                      \
    for (std::uint32_t j = 0; j < n; ++j, o += (width) + 1) {                           \
        double* d = r + std::size_t{o[0]} * W;                                          \
        [[maybe_unused]] const double* a = r + std::size_t{o[1]} * W;                   \
        [[maybe_unused]] const double* b = r + std::size_t{o[(width) > 1 ? 2 : 1]} * W; \
        [[maybe_unused]] const double* c = r + std::size_t{o[(width) > 2 ? 3 : 1]} * W; \
        for (std::size_t h = 0; h < W; h += VN) VSTORE(d + h, (expr));                  \
    }                                                                                   \
    break
#define A VLOAD(a + h)
#define B VLOAD(b + h)
#define C VLOAD(c + h)
    for (const Run& run : sc.runs) {
        const std::uint32_t n = run.count;
        // Where every reader absorbs NaNs, a NaN result keeps its bits.
        const bool standard = run.standard_nan;
#define KIV_NAN(v) (standard ? VCANON((v), nan) : (v))
        switch (run.kind) {
            case RunKind::Fma: KIV_EACH_STEP(3, KIV_NAN(VFMADD(B, A, C)));
            case RunKind::Fnma: KIV_EACH_STEP(3, KIV_NAN(VFNMADD(B, A, C)));
            case RunKind::Fms: KIV_EACH_STEP(3, KIV_NAN(VFMSUB(B, A, C)));
            case RunKind::Fnms: KIV_EACH_STEP(3, KIV_NAN(VFNMSUB(B, A, C)));
            case RunKind::Sub: KIV_EACH_STEP(2, KIV_NAN(VSUB(A, B)));
            case RunKind::Out:
                copy_out<W>(o, x, n, r, out);
                o += n;
                x += n;
                break;
            case RunKind::Plain: break;
        }
        if (run.kind != RunKind::Plain) continue;
        switch (run.op) {
            case Op::constant:
                for (std::uint32_t j = 0; j < n; ++j, ++o, ++x) {
                    double* d = r + std::size_t{o[0]} * W;
                    const V v = VSET1(sc.constants[x[0]]);
                    for (std::size_t h = 0; h < W; h += VN) VSTORE(d + h, v);
                }
                break;
            case Op::var:
            case Op::seed:
                for (std::uint32_t j = 0; j < n; ++j, ++o, ++x) {
                    double* d = r + std::size_t{o[0]} * W;
                    const double* src = in.columns[x[0]] + in.at;
                    for (std::size_t h = 0; h < W; h += VN) VSTORE(d + h, VLOAD(src + h));
                    prefetch_next<W, 0>(src);
                }
                break;
            case Op::neg: KIV_EACH_STEP(1, VNEG(A));
            case Op::abs: KIV_EACH_STEP(1, VABS(A));
            case Op::sqrt: KIV_EACH_STEP(1, KIV_NAN(VSQRT(A)));
            case Op::add: KIV_EACH_STEP(2, KIV_NAN(VADD(A, B)));
            case Op::mul: KIV_EACH_STEP(2, KIV_NAN(VMUL(A, B)));
            case Op::div: KIV_EACH_STEP(2, KIV_NAN(VDIV(A, B)));
            case Op::lt: KIV_EACH_STEP(2, VLT(A, B));
            case Op::le: KIV_EACH_STEP(2, VLE(A, B));
            // A zero of either sign chooses f; NaN compares unequal and chooses t.
            case Op::select: KIV_EACH_STEP(3, VSELECT(A, B, C));
            // Calls of the math library: lane by lane.
            default: {
                Step s;
                s.op = run.op;
                const std::uint32_t width = run_width(run);
                for (std::uint32_t j = 0; j < n; ++j, o += width + 1) {
                    double* d = r + std::size_t{o[0]} * W;
                    const double* a = r + std::size_t{o[1]} * W;
                    const double* b = width > 1 ? r + std::size_t{o[2]} * W : nullptr;
                    lanes_scalar<W>(s, in, a, b, nullptr, d);
                }
                break;
            }
        }
    }
#undef KIV_NAN
#undef C
#undef B
#undef A
#undef KIV_EACH_STEP
}

#undef KIV_SIMD_TARGET
#undef KIV_SIMD_NAME
#undef V
#undef VN
#undef VLOAD
#undef VSTORE
#undef VSET1
#undef VADD
#undef VSUB
#undef VMUL
#undef VDIV
#undef VSQRT
#undef VFMADD
#undef VFNMADD
#undef VFMSUB
#undef VFNMSUB
#undef VNEG
#undef VABS
#undef VLT
#undef VLE
#undef VSELECT
#undef VCANON
