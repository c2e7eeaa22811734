// The JIT of libkiv.so.1: kernels must fill their columns exactly as a scalar
// evaluation of the same steps does, stored object code must only be linked
// when this user sealed it, and kernels must give their code back.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <random>
#include <set>
#include <thread>

#include <boost/crc.hpp>
#include <dlfcn.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "kiv/lib/fingerprint.hpp"
#include "kiv/lib/jit.hpp"
#include "jit/auth.hpp"
#include "jit/internal.hpp"
#include "jit/pieces.hpp"

namespace {

using kiv::errc;
using kiv::jit::Compiler;
using kiv::jit::KernelPtr;
using kiv::jit::KernelShape;
using kiv::jit::Level;
using kiv::jit::Options;
using kiv::jit::VecLib;
using kiv::rt::Graph;
using kiv::rt::Op;
using kiv::rt::Want;
using kiv::rt::detail::Step;
using kiv::rt::detail::StepKind;
namespace fs = std::filesystem;

// ---------------------------------------------------------------- fixtures --

// A private directory, removed at the end of the test.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "kiv-jit-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Builds the execution form of a program step by step; step i writes register i.
struct Program {
    Graph<double> g;
    std::array<std::vector<std::uint32_t>, 3> blocks;

    explicit Program(std::size_t symbols, std::size_t seeds = 0) {
        for (std::size_t i = 0; i < symbols; ++i) g.names.push_back(std::string("x").append(std::to_string(i)));
        g.seed_count = seeds;
    }
    std::uint32_t push(Step s) {
        g.steps.push_back(s);
        return static_cast<std::uint32_t>(g.steps.size() - 1);
    }
    std::uint32_t input(std::uint32_t k) {
        return push({k < g.names.size() ? Op::var : Op::seed, StepKind::Plain, k, 0, 0});
    }
    std::uint32_t constant(double v) {
        Step s;
        s.set_constant(v);
        return push(s);
    }
    std::uint32_t op(Op o, std::uint32_t a, std::uint32_t b = 0, std::uint32_t c = 0) {
        return push({o, StepKind::Plain, a, b, c});
    }
    // b*a + c, or c - b*a when negated, with one rounding.
    std::uint32_t fused(bool negate, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
        return push({Op::add, negate ? StepKind::Fnma : StepKind::Fma, a, b, c});
    }
    void output(int block, std::uint32_t r) { blocks[block].push_back(r); }

    std::shared_ptr<const Graph<double>> finish() const {
        auto out = std::make_shared<Graph<double>>(g);
        for (int b = 0; b < 3; ++b) {
            out->block_sizes[b] = blocks[b].size();
            for (auto r : blocks[b]) {
                out->output_registers.push_back(r);
                out->outputs.push_back(r);
            }
        }
        return out;
    }
};

// Scalar evaluation of the steps, the meaning every kernel must reproduce.
std::vector<double> reference_point(const Graph<double>& g, const std::vector<double>& in) {
    std::vector<double> r(g.steps.size());
    for (std::size_t i = 0; i < g.steps.size(); ++i) {
        const Step& s = g.steps[i];
        if (s.kind != StepKind::Plain) {
            r[i] = kiv::rt::apply_fused(s.kind == StepKind::Fnma, r[s.y], r[s.x], r[s.z]);
            continue;
        }
        switch (s.op) {
            case Op::constant: r[i] = s.constant(); break;
            case Op::var:
            case Op::seed: r[i] = in[s.x]; break;
            case Op::select: r[i] = kiv::rt::select_true(r[s.x]) ? r[s.y] : r[s.z]; break;
            default:
                r[i] = kiv::rt::arity(s.op) == 1 ? kiv::rt::apply_unary(s.op, r[s.x])
                                                 : kiv::rt::apply_binary(s.op, r[s.x], r[s.y]);
        }
    }
    std::vector<double> out;
    for (auto reg : g.output_registers) out.push_back(r[reg]);
    return out;
}

// Columns for one call: inputs[k][j], outputs[o][j] (all three blocks in order).
struct Columns {
    std::vector<std::vector<double>> in, out;
    std::size_t n = 0;

    Columns(const Graph<double>& g, std::size_t points) : n(points) {
        in.assign(g.input_count(), std::vector<double>(points));
        // A sentinel that no kernel computes, so unwritten cells show.
        out.assign(g.output_registers.size(), std::vector<double>(points, sentinel()));
    }
    static double sentinel() { return std::bit_cast<double>(0x7ff4dead0000beefull); }

    void run(const kiv::jit::Kernel& k, const Graph<double>& g) {
        std::vector<const double*> ip;
        for (auto& c : in) ip.push_back(c.data());
        std::array<std::vector<double*>, 3> op;
        std::size_t o = 0;
        for (int b = 0; b < 3; ++b)
            for (std::uint64_t i = 0; i < g.block_sizes[b]; ++i) op[b].push_back(out[o++].data());
        k.entry()(ip.data(), op[0].data(), op[1].data(), op[2].data(), n);
    }
};

// Bit for bit, NaN signs and payloads included: whatever instruction the
// optimiser chose (an fnmadd keeps the NaN operand's sign where a negation
// followed by fma flips it), a computed NaN is the standard one.
bool same(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Every output of every point equals the scalar evaluation, bit for bit.
::testing::AssertionResult matches_reference(const Graph<double>& g, const Columns& c) {
    std::vector<double> point(g.input_count());
    for (std::size_t j = 0; j < c.n; ++j) {
        for (std::size_t k = 0; k < point.size(); ++k) point[k] = c.in[k][j];
        auto want = reference_point(g, point);
        for (std::size_t o = 0; o < want.size(); ++o) {
            if (!same(want[o], c.out[o][j]))
                return ::testing::AssertionFailure()
                       << "point " << j << " output " << o << ": want " << want[o] << " ("
                       << std::hex << std::bit_cast<std::uint64_t>(want[o]) << ") got " << std::dec
                       << c.out[o][j] << " (" << std::hex << std::bit_cast<std::uint64_t>(c.out[o][j]) << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

// One compiler for the suite, sealing with a key of its own so the tests never
// touch the user's key.
struct Shared {
    TempDir dir;
    std::unique_ptr<Compiler> compiler;
    Shared() {
        auto c = kiv::jit::detail::create_compiler({dir.path / "keys" / "kernel.key"});
        if (c) compiler = std::move(*c);
    }
};
Shared& shared() {
    static Shared s;
    return s;
}

Options with_lanes(std::uint32_t width) {
    Options o;
    o.codegen.lanes.width_ = width;
    return o;
}

kiv::jit::Result<KernelPtr> compile(Compiler& c, std::shared_ptr<const Graph<double>> g, const Options& o) {
    return c.compile_async(std::move(g), Want::Value, o).get();
}

class Jit : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(shared().compiler, nullptr) << "no JIT on this host";
    }
    Compiler& jit() { return *shared().compiler; }

    KernelPtr must_compile(std::shared_ptr<const Graph<double>> g, const Options& o) {
        auto k = compile(jit(), std::move(g), o);
        EXPECT_TRUE(k.has_value()) << (k ? "" : k.error().detail);
        return k ? *k : nullptr;
    }
};

const std::vector<double>& special_values() {
    static const std::vector<double> v = {
        0.0, -0.0, 1.0, -1.0, 0.5, -2.5, 3.0, 1e300, -1e-300,
        std::numeric_limits<double>::denorm_min(), -4.9e-320,
        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
        std::bit_cast<double>(0xFFF8000000000123ull),  // a payload, and the sign bit
        std::numeric_limits<double>::signaling_NaN(), 0.7853981633974483, 2.0, 1e-8, 710.0};
    return v;
}

// -------------------------------------------------------- bit identity --

// Every operation of the set, fed every pair of awkward values (signed zeros,
// subnormals, infinities, NaNs of either sign, with a payload, signalling), at
// every lane width, including a partial last block, with and without the
// optimiser's freedoms.
TEST_F(Jit, EveryOperationMatchesScalarEvaluation) {
    Program p(2);
    auto a = p.input(0), b = p.input(1);
    for (int code = 3; code <= 23; ++code) p.output(0, p.op(static_cast<Op>(code), a));
    for (int code = 24; code <= 33; ++code) {
        p.output(1, p.op(static_cast<Op>(code), a, b));
        p.output(1, p.op(static_cast<Op>(code), b, a));
    }
    p.output(2, p.op(Op::select, a, b, p.op(Op::neg, b)));
    p.output(2, p.fused(false, a, b, p.constant(-0.0)));
    p.output(2, p.fused(true, a, b, a));
    p.output(2, p.fused(false, b, b, p.constant(0.1)));
    p.output(2, p.fused(true, a, a, b));                 // b - a*a: folded into an fnmadd
    p.output(2, p.op(Op::add, b, p.op(Op::neg, a)));     // folded into a subtraction
    p.output(2, p.op(Op::neg, p.op(Op::mul, a, b)));     // a computed NaN seen through neg
    p.output(2, p.op(Op::select, b, p.op(Op::add, a, b), a));
    // x * -1 may become a negation that keeps a signalling NaN signalling, and
    // pow(x, 0) and hypot(inf, x) tell signalling from quiet.
    const auto flipped = p.op(Op::mul, a, p.constant(-1.0));
    p.output(2, p.op(Op::pow, flipped, b));
    p.output(2, p.op(Op::hypot, b, flipped));
    p.output(2, p.constant(2.5));
    p.output(2, a);  // an input as an output, twice
    p.output(0, a);
    auto g = p.finish();

    // The optimiser folds negations into fused and plain arithmetic at every
    // level but O0/O0, and vectorises at will with slp and loop_vectorize.
    struct Codegen { Level opt, codegen; bool vectorize; };
    const std::vector<Codegen> settings = {
        {Level::O3, Level::O1, false}, {Level::O0, Level::O0, false}, {Level::O2, Level::O3, true}};
    const auto& v = special_values();
    for (const auto& cg : settings)
    for (std::uint32_t width : {1u, 2u, 4u, 8u, 0u, 3u}) {
        SCOPED_TRACE("lanes " + std::to_string(width) + " opt " + std::to_string(int(cg.opt)) + " codegen " +
                     std::to_string(int(cg.codegen)) + (cg.vectorize ? " vectorised" : ""));
        Options o = with_lanes(width);
        o.codegen.opt_level = cg.opt;
        o.codegen.codegen_level = cg.codegen;
        o.codegen.slp = o.codegen.loop_vectorize = cg.vectorize;
        auto k = must_compile(g, o);
        ASSERT_TRUE(k);
        Columns c(*g, v.size() * v.size());
        for (std::size_t i = 0; i < v.size(); ++i)
            for (std::size_t j = 0; j < v.size(); ++j) {
                c.in[0][i * v.size() + j] = v[i];
                c.in[1][i * v.size() + j] = v[j];
            }
        c.run(*k, *g);
        EXPECT_TRUE(matches_reference(*g, c));
    }
}

// The signed-zero and NaN rules of max, min, sign, lt, le and select, spelled out.
TEST_F(Jit, EdgeCasesOfTheOperationSet) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case { Op op; double a, b, want; };
    const std::vector<Case> cases = {
        {Op::max, 0.0, -0.0, 0.0},   {Op::max, -0.0, 0.0, 0.0},   {Op::max, -0.0, -0.0, -0.0},
        {Op::min, 0.0, -0.0, -0.0},  {Op::min, -0.0, 0.0, -0.0},  {Op::min, 0.0, 0.0, 0.0},
        {Op::max, 1.0, nan, nan},    {Op::min, nan, 1.0, nan},    {Op::lt, nan, 1.0, 0.0},
        {Op::le, 1.0, nan, 0.0},     {Op::le, 2.0, 2.0, 1.0},     {Op::lt, -0.0, 0.0, 0.0},
        {Op::sign, -0.0, 0, 0.0},    {Op::sign, -3.0, 0, -1.0},   {Op::sign, nan, 0, nan},
        {Op::neg, 0.0, 0, -0.0},     {Op::abs, -0.0, 0, 0.0},     {Op::select, nan, 0, 1.0},
        {Op::select, -0.0, 0, 2.0},  {Op::pow, 3.0, 2.0, 9.0},
    };
    for (std::uint32_t width : {1u, 8u}) {
        for (const auto& t : cases) {
            Program p(2);
            auto a = p.input(0), b = p.input(1);
            std::uint32_t r;
            if (t.op == Op::select)
                r = p.op(Op::select, a, p.constant(1.0), p.constant(2.0));
            else
                r = kiv::rt::arity(t.op) == 1 ? p.op(t.op, a) : p.op(t.op, a, b);
            p.output(0, r);
            auto g = p.finish();
            auto k = must_compile(g, with_lanes(width));
            ASSERT_TRUE(k);
            Columns c(*g, 1);
            c.in[0][0] = t.a;
            c.in[1][0] = t.b;
            c.run(*k, *g);
            double got = c.out[0][0];
            EXPECT_TRUE(std::isnan(t.want) ? std::isnan(got) : same(got, t.want))
                << kiv::rt::info(t.op).name << "(" << t.a << ", " << t.b << ") = " << got << " at width " << width;
        }
    }
}

// A random program of every kind of step over symbols and seeds, three blocks.
std::shared_ptr<const Graph<double>> random_program(std::mt19937_64& rng, std::size_t length) {
    std::uniform_int_distribution<int> symbols_dist(1, 4), seeds_dist(0, 2);
    Program p(symbols_dist(rng), seeds_dist(rng));
    const auto inputs = p.g.input_count();
    for (std::uint32_t k = 0; k < inputs; ++k) p.input(k);
    auto pick = [&] {
        std::uniform_int_distribution<std::uint32_t> d(0, static_cast<std::uint32_t>(p.g.steps.size() - 1));
        // Prefer recent registers so chains get deep.
        auto r = d(rng);
        return std::max(r, d(rng));
    };
    std::uniform_int_distribution<int> kind(0, 99), code(3, 33);
    std::uniform_real_distribution<double> value(-3.0, 3.0);
    while (p.g.steps.size() < length) {
        int k = kind(rng);
        if (k < 8) p.constant(k == 0 ? -0.0 : value(rng));
        else if (k < 16) p.fused(k < 12, pick(), pick(), pick());
        else if (k < 20) p.op(Op::select, pick(), pick(), pick());
        else if (k < 24) p.input(static_cast<std::uint32_t>(rng() % inputs));
        else {
            auto o = static_cast<Op>(code(rng));
            if (kiv::rt::arity(o) == 1) p.op(o, pick());
            else p.op(o, pick(), pick());
        }
    }
    const auto steps = static_cast<std::uint32_t>(p.g.steps.size());
    for (int b = 0; b < 3; ++b) {
        auto count = rng() % 4;
        for (std::size_t i = 0; i < count; ++i) p.output(b, static_cast<std::uint32_t>(rng() % steps));
    }
    p.output(0, steps - 1);
    return p.finish();
}

void fill_inputs(std::mt19937_64& rng, Columns& c) {
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    const auto& specials = special_values();
    for (auto& col : c.in)
        for (auto& x : col) x = rng() % 16 == 0 ? specials[rng() % specials.size()] : value(rng);
}

TEST_F(Jit, RandomProgramsMatchAtEveryWidthAndPointCount) {
    std::mt19937_64 rng(20240611);
    for (int trial = 0; trial < 8; ++trial) {
        auto g = random_program(rng, 40 + 20 * trial);
        for (std::uint32_t width : {1u, 2u, 4u, 8u, 0u}) {
            auto k = must_compile(g, with_lanes(width));
            ASSERT_TRUE(k);
            for (std::size_t n : {1u, 3u, 8u, 13u, 1000u}) {
                SCOPED_TRACE("trial " + std::to_string(trial) + " lanes " + std::to_string(width) +
                             " points " + std::to_string(n));
                Columns c(*g, n);
                fill_inputs(rng, c);
                c.run(*k, *g);
                ASSERT_TRUE(matches_reference(*g, c));
            }
        }
    }
}

// Long programs are compiled in parts that hand values on through a register
// file; values crossing parts, reused slots and outputs from early parts must
// all arrive intact.
TEST_F(Jit, LongProgramsSplitIntoPartsMatch) {
    std::mt19937_64 rng(31337);
    auto g = std::make_shared<Graph<double>>(*random_program(rng, 5000));
    // Outputs from the first steps too, so early values live to the end.
    for (std::uint32_t r : {0u, 5u, 17u, 2500u}) {
        g->output_registers.push_back(r);
        g->outputs.push_back(r);
        ++g->block_sizes[2];
    }
    // Every step an output: the register file and the scratch of a partial
    // block outgrow the stack and come from the heap.
    auto all = std::make_shared<Graph<double>>(*random_program(rng, 2000));
    for (std::uint32_t r = 0; r < all->steps.size(); ++r) {
        all->output_registers.push_back(r);
        all->outputs.push_back(r);
        ++all->block_sizes[1];
    }
    for (const auto& program : {g, all}) {
        for (std::uint32_t width : {1u, 8u}) {
            if (program == all && width == 1) continue;
            auto k = must_compile(program, with_lanes(width));
            ASSERT_TRUE(k);
            Columns c(*program, 13);
            fill_inputs(rng, c);
            c.run(*k, *program);
            EXPECT_TRUE(matches_reference(*program, c)) << "lanes " << width;
        }
    }
}

// A batch over many columns: a vector kernel's parts each read and write a
// few of them and run a tile of blocks before the next part, handing values
// on through one register file per block. Batches of several tiles, a short
// last tile and a partial last block, and a running value that crosses every
// part, all come out point for point as the scalar evaluation.
TEST_F(Jit, ManyColumnsRunInTiles) {
    constexpr std::uint32_t kPairs = 90;
    Program p(2 * kPairs);
    std::uint32_t total = p.constant(0.0);
    for (std::uint32_t i = 0; i < kPairs; ++i) {
        const auto a = p.input(2 * i), b = p.input(2 * i + 1);
        const auto t = p.fused(true, a, a, b);  // b - a*a
        p.output(1, p.op(Op::mul, p.op(Op::sin, t), a));
        p.output(1, p.op(Op::mul, p.constant(200.0), t));
        total = p.op(Op::add, total, p.op(Op::mul, t, t));
    }
    p.output(0, total);
    auto g = p.finish();
    std::mt19937_64 rng(99);
    for (std::uint32_t width : {2u, 3u, 8u, 0u}) {
        SCOPED_TRACE("lanes " + std::to_string(width));
        ASSERT_GT(kiv::jit::detail::ProgramCut(*g, width == 0 ? 8 : width).layout().parts, 2u);
        auto k = must_compile(g, with_lanes(width));
        ASSERT_TRUE(k);
        for (std::size_t n : {1u, 9u, 1000u, 3001u, 8203u}) {
            Columns c(*g, n);
            fill_inputs(rng, c);
            c.run(*k, *g);
            EXPECT_TRUE(matches_reference(*g, c)) << n << " points";
        }
    }
}

// A long program is cut into pieces, each compiled into an object of its own
// by whichever compiler process is free, and the objects are linked together:
// values that live across many parts and pieces, inputs and constants read
// again in later parts, and thousands of outputs stored where they are
// computed all arrive intact, and the retained objects are adopted again.
TEST(JitPieces, ProgramsCutIntoPiecesMatch) {
    TempDir dir;
    auto c = kiv::jit::detail::create_compiler({dir.path / "kernel.key", {}, 3});
    ASSERT_TRUE(c.has_value());
    std::mt19937_64 rng(4242);
    auto g = std::make_shared<Graph<double>>(*random_program(rng, 30000));
    for (std::uint32_t r = 0; r < g->steps.size(); r += 5) {
        g->output_registers.push_back(r);
        g->outputs.push_back(r);
        ++g->block_sizes[2];
    }
    for (std::uint32_t width : {1u, 8u}) {
        SCOPED_TRACE("lanes " + std::to_string(width));
        ASSERT_GT(kiv::jit::detail::ProgramCut(*g, width).piece_count(), 2u);
        const Options o = with_lanes(width);
        auto k = compile(**c, g, o);
        ASSERT_TRUE(k.has_value()) << k.error().detail;
        Columns cols(*g, 11);
        fill_inputs(rng, cols);
        cols.run(**k, *g);
        EXPECT_TRUE(matches_reference(*g, cols));

        auto adopted = (*c)->adopt((*k)->object(), (*k)->symbol(), *g, Want::Value, o);
        ASSERT_TRUE(adopted.has_value()) << adopted.error().detail;
        Columns again(*g, 11);
        again.in = cols.in;
        again.run(**adopted, *g);
        EXPECT_TRUE(matches_reference(*g, again));
    }
}

// Zero points touch nothing; a program with no outputs, or outputs that are
// only inputs and constants, still runs.
TEST_F(Jit, DegeneratePrograms) {
    Program empty(1);
    auto ge = empty.finish();
    Program leaves(1, 1);
    leaves.output(1, leaves.input(1));
    leaves.output(1, leaves.constant(-0.0));
    leaves.output(2, leaves.input(0));
    auto gl = leaves.finish();
    for (std::uint32_t width : {1u, 8u}) {
        auto ke = must_compile(ge, with_lanes(width));
        ASSERT_TRUE(ke);
        Columns ce(*ge, 5);
        ce.run(*ke, *ge);

        auto kl = must_compile(gl, with_lanes(width));
        ASSERT_TRUE(kl);
        Columns zero(*gl, 0);
        zero.run(*kl, *gl);
        Columns c(*gl, 11);
        std::mt19937_64 rng(width);
        fill_inputs(rng, c);
        c.run(*kl, *gl);
        EXPECT_TRUE(matches_reference(*gl, c));
    }
}

// A program with more columns than fit the stack scratch of a partial block.
TEST_F(Jit, ManyColumnsWithAPartialBlock) {
    Program p(600);
    for (std::uint32_t k = 0; k < 600; ++k) p.output(k % 3, p.op(Op::sqrt, p.input(k)));
    auto g = p.finish();
    auto k = must_compile(g, with_lanes(8));
    ASSERT_TRUE(k);
    Columns c(*g, 21);
    std::mt19937_64 rng(5);
    fill_inputs(rng, c);
    c.run(*k, *g);
    EXPECT_TRUE(matches_reference(*g, c));
}

// The compiler process checks every piece it is sent before it emits anything.
TEST(JitPieces, MalformedPiecesAreRefused) {
    using kiv::jit::detail::KernelLayout;
    using kiv::jit::detail::Piece;
    Program p(2);
    p.output(0, p.op(Op::add, p.input(0), p.input(1)));
    auto g = p.finish();
    const kiv::jit::detail::ProgramCut cut(*g, 1);
    ASSERT_EQ(cut.piece_count(), 1u);
    const Piece good = cut.piece(*g, 0);
    ASSERT_TRUE(kiv::jit::detail::check_piece(cut.layout(), good).has_value());
    struct Case { const char* what; std::function<void(KernelLayout&, Piece&)> spoil; };
    const std::vector<Case> cases = {
        {"operand after its step", [](KernelLayout&, Piece& q) { q.parts[0].steps[2].step.y = 2; }},
        {"input past the count", [](KernelLayout&, Piece& q) { q.parts[0].steps[0].step.x = 7; }},
        {"unknown operation", [](KernelLayout&, Piece& q) { q.parts[0].steps[2].step.op = static_cast<Op>(99); }},
        {"unknown step kind",
         [](KernelLayout&, Piece& q) { q.parts[0].steps[2].step.kind = static_cast<StepKind>(9); }},
        {"a load without a register file", [](KernelLayout&, Piece& q) { q.parts[0].steps[0].load = 0; }},
        {"a store past the register file", [](KernelLayout& l, Piece& q) {
             l.parts = 2, l.slots = 1;
             q.parts[0].steps[2].store = 1;
         }},
        {"an output past the outputs", [](KernelLayout&, Piece& q) { q.parts[0].outputs[0].second = 1; }},
        {"an output of a step the part lacks", [](KernelLayout&, Piece& q) { q.parts[0].outputs[0].first = 3; }},
        {"outputs out of step order", [](KernelLayout& l, Piece& q) {
             l.blocks[0] = 2;
             q.parts[0].outputs.emplace_back(0, 1);
         }},
        {"a part the kernel lacks", [](KernelLayout&, Piece& q) { q.first_part = 1; }},
        {"no parts", [](KernelLayout&, Piece& q) { q.parts.clear(); }},
        {"a one-part kernel without its entry point", [](KernelLayout&, Piece& q) { q.entry = false; }},
        {"more outputs than 32 bits count", [](KernelLayout& l, Piece&) { l.blocks[2] = std::uint64_t{1} << 33; }},
        {"no blocks to a tile", [](KernelLayout& l, Piece&) { l.tile = 0; }},
        {"a tile past the most blocks", [](KernelLayout& l, Piece&) { l.tile = kiv::jit::detail::kMostTileBlocks + 1; }},
        {"a last block of more parts than the kernel has", [](KernelLayout& l, Piece&) { l.last_block_parts = 2; }},
    };
    for (const auto& t : cases) {
        KernelLayout layout = cut.layout();
        Piece piece = good;
        t.spoil(layout, piece);
        auto checked = kiv::jit::detail::check_piece(layout, piece);
        ASSERT_FALSE(checked.has_value()) << t.what;
        EXPECT_EQ(checked.error().code, errc::jit_module) << t.what;
    }
}

TEST_F(Jit, MalformedProgramsAreRefused) {
    struct Case { const char* what; std::function<void(Graph<double>&)> spoil; };
    const std::vector<Case> cases = {
        {"operand after its step", [](Graph<double>& g) { g.steps[2].y = 2; }},
        {"input past the count", [](Graph<double>& g) { g.steps[0].x = 7; }},
        {"unknown operation", [](Graph<double>& g) { g.steps[2].op = static_cast<Op>(99); }},
        {"unknown step kind", [](Graph<double>& g) { g.steps[2].kind = static_cast<StepKind>(9); }},
        {"output register past the steps", [](Graph<double>& g) { g.output_registers[0] = 40; }},
        {"blocks disagree with outputs", [](Graph<double>& g) { g.block_sizes[2] = 1; }},
    };
    for (const auto& t : cases) {
        Program p(2);
        p.output(0, p.op(Op::add, p.input(0), p.input(1)));
        auto g = std::make_shared<Graph<double>>(*p.finish());
        t.spoil(*g);
        auto k = compile(jit(), g, Options{});
        ASSERT_FALSE(k.has_value()) << t.what;
        EXPECT_EQ(k.error().code, errc::jit_module) << t.what;
    }
    auto none = jit().compile_async(nullptr, Want::Value, Options{}).get();
    ASSERT_FALSE(none.has_value());
}

// ------------------------------------------------------------- options --

TEST_F(Jit, EveryOptionReachesTheCompilerAndKeepsResults) {
    std::mt19937_64 rng(77);
    auto g = random_program(rng, 120);
    std::vector<std::pair<std::string, Options>> table;
    for (int l = 0; l <= 3; ++l) {
        Options o;
        o.codegen.opt_level = static_cast<Level>(l);
        table.emplace_back("opt_level " + std::to_string(l), o);
        o = Options{};
        o.codegen.codegen_level = static_cast<Level>(l);
        table.emplace_back("codegen_level " + std::to_string(l), o);
    }
    for (std::uint32_t width : {1u, 4u}) {
        Options o = with_lanes(width);
        o.codegen.slp = true;
        table.emplace_back("slp", o);
        o = with_lanes(width);
        o.codegen.loop_vectorize = true;
        table.emplace_back("loop_vectorize", o);
        o = with_lanes(width);
        o.codegen.slp = o.codegen.loop_vectorize = true;
        o.codegen.opt_level = Level::O2;
        o.codegen.codegen_level = Level::O3;
        table.emplace_back("slp+loop_vectorize", o);
    }
    {
        // A graph file may carry any byte for a level.
        Options o;
        o.codegen.opt_level = static_cast<Level>(200);
        o.codegen.codegen_level = static_cast<Level>(4);
        table.emplace_back("levels past O3", o);
    }
    {
        Options o;
        o.codegen.veclib = VecLib::None;
        o.codegen.contract = false;
        o.hot_points = 3;
        o.retain_object = false;
        o.points = 1000;
        table.emplace_back("veclib none, no retention", o);
    }
    for (const auto& [name, o] : table) {
        SCOPED_TRACE(name);
        auto k = must_compile(g, o);
        ASSERT_TRUE(k);
        EXPECT_EQ(k->object().empty(), !o.retain_object);
        Columns c(*g, 37);
        fill_inputs(rng, c);
        c.run(*k, *g);
        EXPECT_TRUE(matches_reference(*g, c));
    }
}

// Vector math is the one place results may differ: only by libmvec's few ulps.
TEST_F(Jit, VectorMathLibraryStaysClose) {
    Program p(2);
    auto a = p.input(0), b = p.input(1);
    for (Op o : {Op::sin, Op::cos, Op::exp, Op::log, Op::tan, Op::atan, Op::erf, Op::cbrt})
        p.output(0, p.op(o, a));
    p.output(0, p.op(Op::pow, b, a));
    p.output(0, p.op(Op::atan2, a, b));
    auto g = p.finish();
    for (VecLib v : {VecLib::Libmvec, VecLib::Auto}) {
        for (std::uint32_t width : {2u, 4u, 8u, 5u}) {
            Options o = with_lanes(width);
            o.codegen.veclib = v;
            auto k = must_compile(g, o);
            ASSERT_TRUE(k);
            Columns c(*g, 29);
            for (std::size_t j = 0; j < c.n; ++j) {
                c.in[0][j] = 0.1 + 0.37 * static_cast<double>(j);
                c.in[1][j] = 1.5 + 0.01 * static_cast<double>(j);
            }
            c.run(*k, *g);
            for (std::size_t j = 0; j < c.n; ++j) {
                auto want = reference_point(*g, {c.in[0][j], c.in[1][j]});
                for (std::size_t o2 = 0; o2 < want.size(); ++o2)
                    EXPECT_NEAR(c.out[o2][j], want[o2], 1e-13 * std::max(1.0, std::fabs(want[o2])))
                        << "output " << o2 << " point " << j << " width " << width;
            }
        }
    }
}

TEST_F(Jit, TimePassesReportsOnStandardError) {
    Program p(1);
    p.output(0, p.op(Op::exp, p.input(0)));
    Options o;
    o.time_passes = true;
    ::testing::internal::CaptureStderr();
    auto k = must_compile(p.finish(), o);
    std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(k);
    EXPECT_NE(report.find("Pass execution timing report"), std::string::npos) << report;

    ::testing::internal::CaptureStderr();
    must_compile(p.finish(), Options{});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(Jit, HostIdentityNamesTripleCpuAndFeatures) {
    std::string id(jit().host_identity());
    EXPECT_EQ(std::count(id.begin(), id.end(), ';'), 2) << id;
#if defined(__x86_64__)
    EXPECT_EQ(id.rfind("x86_64", 0), 0u) << id;
    EXPECT_NE(id.find("+sse2"), std::string::npos) << id;
#endif
}

// ---------------------------------------------------- stored kernels --

// Two symbols and a seed, two output blocks; `first` makes the first output.
Program seeded_program(Op first) {
    Program p(2, 1);
    auto a = p.input(0), b = p.input(1), s = p.input(2);
    p.output(0, p.op(first, a, b));
    p.output(1, p.fused(true, a, s, b));
    return p;
}

struct Stored {
    std::shared_ptr<const Graph<double>> graph;
    Options options;
    KernelPtr kernel;
};

class JitStored : public Jit {
protected:
    // The VALUE kernel of a program, four lanes wide.
    Stored make() {
        auto g = seeded_program(Op::hypot).finish();
        Options o = with_lanes(4);
        return {g, o, must_compile(g, o)};
    }
};

bool host_has_libmvec() {
    static const bool has = ::dlopen("libmvec.so.1", RTLD_NOW | RTLD_LOCAL) != nullptr;
    return has;
}

TEST_F(JitStored, RetainedObjectIsAdoptedAndComputesTheSame) {
    auto st = make();
    ASSERT_TRUE(st.kernel);
    auto code = st.kernel->object();
    ASSERT_FALSE(code.empty());
    auto adopted = jit().adopt(code, st.kernel->symbol(), *st.graph, Want::Value, st.options);
    ASSERT_TRUE(adopted.has_value()) << adopted.error().detail;
    EXPECT_EQ((*adopted)->symbol(), st.kernel->symbol());
    // An adopted kernel carries its sealed code on, so it can be stored again.
    EXPECT_TRUE(std::ranges::equal((*adopted)->object(), code));
    // Adopting twice gives two independent kernels.
    auto again = jit().adopt(code, st.kernel->symbol(), *st.graph, Want::Value, st.options);
    ASSERT_TRUE(again.has_value());
    st.kernel.reset();

    Columns c(*st.graph, 13);
    std::mt19937_64 rng(3);
    fill_inputs(rng, c);
    c.run(**adopted, *st.graph);
    EXPECT_TRUE(matches_reference(*st.graph, c));
}

// Sealed code is adopted only for the very program, result kind, code
// generation settings and host it was compiled for: the seal binds them all,
// whatever a graph file says beside it.
TEST_F(JitStored, CodeIsAdoptedOnlyForWhatItWasCompiledFor) {
    auto st = make();
    ASSERT_TRUE(st.kernel);
    const std::vector<std::uint8_t> code(st.kernel->object().begin(), st.kernel->object().end());
    const std::string symbol(st.kernel->symbol());
    auto relaid = seeded_program(Op::hypot);  // the same steps, both outputs in the first block
    relaid.blocks[0].push_back(relaid.blocks[1][0]);
    relaid.blocks[1].clear();

    struct Case {
        const char* what;
        std::shared_ptr<const Graph<double>> graph;
        Want want;
        std::function<void(Options&)> change;
        bool adopted;
    };
    auto same = [](Options&) {};
    const std::vector<Case> cases = {
        {"the same", st.graph, Want::Value, same, true},
        {"settings that change no code", st.graph, Want::Value,
         [](Options& o) {
             o.points = 1000, o.hot_points = 3, o.warm_points = 5, o.time_passes = true;
             o.retain_object = false, o.cache_dir = "/nonexistent", o.backend = kiv::jit::Backend::Adapt;
         },
         true},
        {"another program", seeded_program(Op::atan2).finish(), Want::Value, same, false},
        {"another output layout", relaid.finish(), Want::Value, same, false},
        {"another result kind", st.graph, Want::Jacobian, same, false},
        {"one lane", st.graph, Want::Value, [](Options& o) { o.codegen.lanes.width_ = 1; }, false},
        {"eight lanes", st.graph, Want::Value, [](Options& o) { o.codegen.lanes.width_ = 8; }, false},
        {"no contraction", st.graph, Want::Value, [](Options& o) { o.codegen.contract = false; }, false},
        {"opt_level", st.graph, Want::Value, [](Options& o) { o.codegen.opt_level = Level::O2; }, false},
        {"codegen_level", st.graph, Want::Value, [](Options& o) { o.codegen.codegen_level = Level::O2; }, false},
        {"slp", st.graph, Want::Value, [](Options& o) { o.codegen.slp = true; }, false},
        {"loop_vectorize", st.graph, Want::Value, [](Options& o) { o.codegen.loop_vectorize = true; }, false},
        // Vector math changes the code only where libmvec exists.
        {"vector math", st.graph, Want::Value, [](Options& o) { o.codegen.veclib = VecLib::Libmvec; },
         !host_has_libmvec()},
    };
    for (const auto& t : cases) {
        Options o = st.options;
        t.change(o);
        auto r = jit().adopt(code, symbol, *t.graph, t.want, o);
        ASSERT_EQ(r.has_value(), t.adopted) << t.what << (r ? "" : ": " + r.error().detail);
        if (!r) {
            EXPECT_EQ(r.error().code, errc::jit_object) << t.what;
            continue;
        }
        Columns c(*t.graph, 11);
        std::mt19937_64 rng(5);
        fill_inputs(rng, c);
        c.run(**r, *t.graph);
        EXPECT_TRUE(matches_reference(*t.graph, c)) << t.what;
    }
}

TEST_F(JitStored, AlteredOrForeignCodeIsRefused) {
    auto st = make();
    ASSERT_TRUE(st.kernel);
    std::vector<std::uint8_t> code(st.kernel->object().begin(), st.kernel->object().end());
    const std::string symbol(st.kernel->symbol());

    // One flipped bit anywhere: in the header, the symbol, the object code, the MAC.
    for (std::size_t at : {std::size_t{9}, std::size_t{64}, code.size() / 2, code.size() - 40, code.size() - 1}) {
        auto bad = code;
        bad[at] ^= 0x01;
        auto r = jit().adopt(bad, symbol, *st.graph, Want::Value, st.options);
        ASSERT_FALSE(r.has_value()) << "byte " << at;
        EXPECT_EQ(r.error().code, errc::jit_object);
    }
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
        {"truncated", std::vector<std::uint8_t>(code.begin(), code.end() - 1)},
        {"empty", {}},
        {"garbage", std::vector<std::uint8_t>(200, 0x5a)},
    };
    for (const auto& [what, bytes] : cases) {
        auto r = jit().adopt(bytes, symbol, *st.graph, Want::Value, st.options);
        ASSERT_FALSE(r.has_value()) << what;
        EXPECT_EQ(r.error().code, errc::jit_object) << what;
    }
    // The entry that carries the code names another symbol.
    auto renamed = jit().adopt(code, "kiv_kernel_other", *st.graph, Want::Value, st.options);
    ASSERT_FALSE(renamed.has_value());
    EXPECT_EQ(renamed.error().code, errc::jit_object);

    // Sealed by another user's key: refused.
    TempDir other;
    auto foreign = kiv::jit::detail::create_compiler({other.path / "kernel.key"});
    ASSERT_TRUE(foreign.has_value());
    auto r = (*foreign)->adopt(code, st.kernel->symbol(), *st.graph, Want::Value, st.options);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, errc::jit_object);
}

TEST(JitKey, CreatedOwnerOnlyAndReused) {
    TempDir dir;
    auto path = dir.path / "a" / "b" / "kernel.key";
    auto first = kiv::jit::detail::load_or_create_secret(path);
    ASSERT_TRUE(first.has_value()) << first.error().detail;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
    auto second = kiv::jit::detail::load_or_create_secret(path);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*first, *second);
    // No temporary files are left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

// Runs f on a thread of its own and gives its result, or nothing when it has
// not returned after `limit`: a hang fails the test instead of freezing it.
template <class F>
auto within(std::chrono::seconds limit, F f) -> std::optional<decltype(f())> {
    auto done = std::make_shared<std::promise<decltype(f())>>();
    auto result = done->get_future();
    std::thread([done, f = std::move(f)]() mutable { done->set_value(f()); }).detach();
    if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result.get();
}

// A Unix socket bound at `path`.
void plant_socket(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    ::close(fd);
}

// Only this user's private regular file, in a directory of this user that no
// one else may write to, is a key. Anything else seals nothing and opens
// nothing, without ever blocking, and everything still compiles.
TEST(JitKey, UnsafeKeysAreRefusedWithoutBlocking) {
    const bool root = ::geteuid() == 0;
    auto good_key = [](const fs::path& dir) {
        auto key = dir / "kernel.key";
        EXPECT_TRUE(kiv::jit::detail::load_or_create_secret(key).has_value());
        return key;
    };
    struct Case {
        const char* what;
        bool needs_root;
        std::function<fs::path(const fs::path&)> plant;  // makes the key in the directory, returns its path
    };
    const std::vector<Case> cases = {
        {"readable by the group", false, [&](const fs::path& d) { auto k = good_key(d); ::chmod(k.c_str(), 0640); return k; }},
        {"writable by others", false, [&](const fs::path& d) { auto k = good_key(d); ::chmod(k.c_str(), 0602); return k; }},
        {"a symbolic link to a good key", false,
         [&](const fs::path& d) { fs::create_symlink(good_key(d), d / "linked.key"); return d / "linked.key"; }},
        {"too short", false,
         [](const fs::path& d) { { std::ofstream(d / "short.key") << "short"; } ::chmod((d / "short.key").c_str(), 0600); return d / "short.key"; }},
        {"a FIFO", false, [](const fs::path& d) { EXPECT_EQ(::mkfifo((d / "k").c_str(), 0600), 0); return d / "k"; }},
        {"a directory", false, [](const fs::path& d) { fs::create_directory(d / "k"); return d / "k"; }},
        {"a socket", false, [](const fs::path& d) { plant_socket(d / "k"); return d / "k"; }},
        {"in a directory the group may write to", false,
         [&](const fs::path& d) { auto k = good_key(d); ::chmod(d.c_str(), 0770); return k; }},
        {"in a directory anyone may write to", false,
         [&](const fs::path& d) { auto k = good_key(d); ::chmod(d.c_str(), 01777); return k; }},
        {"owned by another user", true,
         [&](const fs::path& d) { auto k = good_key(d); EXPECT_EQ(::chown(k.c_str(), 4242, 4242), 0); return k; }},
        {"in a directory of another user", true,
         [&](const fs::path& d) { auto k = good_key(d); EXPECT_EQ(::chown(d.c_str(), 4242, 4242), 0); return k; }},
    };
    Program p(1);
    p.output(0, p.op(Op::sqrt, p.input(0)));
    auto g = p.finish();
    auto good = shared().compiler ? compile(*shared().compiler, g, Options{}) : kiv::jit::Result<KernelPtr>{};
    ASSERT_TRUE(good.has_value());
    for (const auto& t : cases) {
        if (t.needs_root && !root) continue;
        SCOPED_TRACE(t.what);
        TempDir dir;
        const auto keys = dir.path / "keys";
        ASSERT_EQ(::mkdir(keys.c_str(), 0700), 0);
        auto key = t.plant(keys);
        auto loaded = within(std::chrono::seconds(20), [key] { return kiv::jit::detail::load_or_create_secret(key); });
        ASSERT_TRUE(loaded.has_value()) << "reading the key blocked";
        EXPECT_FALSE(loaded->has_value());

        auto compiler = kiv::jit::detail::create_compiler({key});
        ASSERT_TRUE(compiler.has_value());
        auto k = within(std::chrono::seconds(60), [&] { return compile(**compiler, g, Options{}); });
        ASSERT_TRUE(k.has_value()) << "compiling blocked";
        ASSERT_TRUE(k->has_value());
        EXPECT_TRUE((**k)->object().empty());
        auto adopted = within(std::chrono::seconds(20), [&] { return (*compiler)->adopt((*good)->object(), (*good)->symbol(), *g, Want::Value, Options{}); });
        ASSERT_TRUE(adopted.has_value()) << "adopting blocked";
        EXPECT_FALSE(adopted->has_value());
    }
}

// A second compiler of the same user finds the object in the cache directory
// instead of compiling; a cache file it did not seal, or sealed for another
// program, is ignored and replaced.
TEST_F(Jit, CacheDirectoryIsReusedAcrossCompilers) {
    TempDir cache;
    auto key = shared().dir.path / "keys" / "kernel.key";
    std::mt19937_64 rng(11);
    auto g = random_program(rng, 60);
    Options o = with_lanes(4);
    o.cache_dir = (cache.path / "objects").string();

    auto k1 = must_compile(g, o);
    ASSERT_TRUE(k1);
    std::vector<fs::path> files;
    for (auto& e : fs::directory_iterator(o.cache_dir)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(o.cache_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    const auto inode = st.st_ino;

    auto second = kiv::jit::detail::create_compiler({key});
    ASSERT_TRUE(second.has_value());
    auto k2 = compile(**second, g, o);
    ASSERT_TRUE(k2.has_value());
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode) << "a cache hit does not rewrite the file";
    EXPECT_TRUE(std::ranges::equal((*k2)->object(), k1->object()));
    Columns c(*g, 13);
    fill_inputs(rng, c);
    c.run(**k2, *g);
    EXPECT_TRUE(matches_reference(*g, c));

    // Another program's sealed object under this program's name: not used.
    auto other = random_program(rng, 30);
    Options plain = with_lanes(4);
    auto ko = must_compile(other, plain);
    ASSERT_TRUE(ko);
    {
        std::ofstream f(files[0], std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(ko->object().data()), static_cast<std::streamsize>(ko->object().size()));
    }
    auto k3 = compile(**second, g, o);
    ASSERT_TRUE(k3.has_value());
    Columns c3(*g, 13);
    fill_inputs(rng, c3);
    c3.run(**k3, *g);
    EXPECT_TRUE(matches_reference(*g, c3));
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    EXPECT_TRUE(std::ranges::equal((*k3)->object(), k1->object()));

    // A foreign key's compiler can neither use nor poison the cache.
    TempDir other_key;
    auto foreign = kiv::jit::detail::create_compiler({other_key.path / "kernel.key"});
    ASSERT_TRUE(foreign.has_value());
    auto k4 = compile(**foreign, g, o);
    ASSERT_TRUE(k4.has_value());
    EXPECT_FALSE(std::ranges::equal((*k4)->object(), k1->object()));
}

// Whatever is planted at an object's name in the cache directory instead of a
// regular file is passed over without being read (a FIFO would block a reader
// for ever), and the compilation goes on.
TEST_F(Jit, PlantedCacheEntriesNeverBlock) {
    TempDir cache;
    std::mt19937_64 rng(12);
    auto g = random_program(rng, 40);
    Options o = with_lanes(2);
    o.cache_dir = (cache.path / "objects").string();
    ASSERT_TRUE(must_compile(g, o));
    std::vector<fs::path> files;
    for (auto& e : fs::directory_iterator(o.cache_dir)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    const auto name = files[0];

    const std::vector<std::pair<const char*, std::function<void()>>> plants = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); }},
        {"a socket", [&] { plant_socket(name); }},
        {"a directory", [&] { fs::create_directory(name); }},
        {"a symbolic link to a FIFO", [&] {
             ASSERT_EQ(::mkfifo((cache.path / "fifo").c_str(), 0600), 0);
             fs::create_symlink(cache.path / "fifo", name);
         }},
    };
    for (const auto& [what, plant] : plants) {
        SCOPED_TRACE(what);
        fs::remove_all(name);
        fs::remove(cache.path / "fifo");
        plant();
        auto pending = jit().compile_async(g, Want::Value, o);
        ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the compilation blocked";
        auto k = pending.get();
        ASSERT_TRUE(k.has_value()) << k.error().detail;
        Columns c(*g, 7);
        fill_inputs(rng, c);
        c.run(**k, *g);
        EXPECT_TRUE(matches_reference(*g, c));
    }
}

// ------------------------------------------------- the compiler process --

// The compiler processes this process has started, by pid: each is the
// child of a guard, a child of this process.
std::set<pid_t> compiler_processes() {
    auto children = [](const fs::path& tasks) {
        std::set<pid_t> out;
        std::error_code ec;
        for (const auto& task : fs::directory_iterator(tasks, ec)) {
            std::ifstream list(task.path() / "children");
            for (pid_t pid; list >> pid;) out.insert(pid);
        }
        return out;
    };
    auto named = [](pid_t pid) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        return std::getline(comm, name) ? name : std::string();
    };
    std::set<pid_t> out;
    for (pid_t guard : children("/proc/self/task"))
        if (named(guard) == "kiv-jit-guard")
            for (pid_t pid : children("/proc/" + std::to_string(guard) + "/task"))
                if (named(pid) == "kiv-jit") out.insert(pid);
    return out;
}

// A compiler process killed in the middle of a compilation fails that one
// compilation; the next one starts a new process and succeeds. Killed between
// compilations, it fails none. (One process at most, so it is the one killed.)
TEST(JitProcess, KilledProcessFailsOnlyItsCompilation) {
    TempDir dir;
    auto before = compiler_processes();
    auto c = kiv::jit::detail::create_compiler({dir.path / "kernel.key", {}, 1});
    ASSERT_TRUE(c.has_value());
    std::mt19937_64 rng(21);
    auto small = random_program(rng, 20);
    ASSERT_TRUE(compile(**c, small, Options{}).has_value());
    std::set<pid_t> ours;
    std::ranges::set_difference(compiler_processes(), before, std::inserter(ours, ours.end()));
    ASSERT_EQ(ours.size(), 1u);

    // Killed while idle: the next compilation starts another and succeeds.
    ASSERT_EQ(::kill(*ours.begin(), SIGKILL), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(compile(**c, small, Options{}).has_value());
    ours.clear();
    std::ranges::set_difference(compiler_processes(), before, std::inserter(ours, ours.end()));
    ASSERT_EQ(ours.size(), 1u);

    auto big = (*c)->compile_async(random_program(rng, 20000), Want::Value, Options{});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(::kill(*ours.begin(), SIGKILL), 0);
    ASSERT_EQ(big.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto r = big.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, errc::jit_module);
    EXPECT_NE(r.error().detail.find("signal 9"), std::string::npos) << r.error().detail;

    auto again = compile(**c, small, Options{});
    ASSERT_TRUE(again.has_value()) << again.error().detail;
    std::set<pid_t> now;
    std::ranges::set_difference(compiler_processes(), before, std::inserter(now, now.end()));
    EXPECT_EQ(now.size(), 1u);
    EXPECT_NE(now, ours);

    // Shut down, the compiler leaves no process behind, not even a zombie.
    (*c)->shutdown();
    std::set<pid_t> left;
    std::ranges::set_difference(compiler_processes(), before, std::inserter(left, left.end()));
    EXPECT_TRUE(left.empty());
}

// A compiler process left without work ends (reaped, not a zombie), and the
// next compilation starts another that works.
TEST(JitProcess, IdleProcessEndsAndIsReplaced) {
    TempDir dir;
    auto before = compiler_processes();
    auto ours = [&] {
        std::set<pid_t> out;
        std::ranges::set_difference(compiler_processes(), before, std::inserter(out, out.end()));
        return out;
    };
    kiv::jit::detail::CompilerConfig config{dir.path / "kernel.key", {}, 1};
    config.idle = std::chrono::milliseconds(200);
    auto c = kiv::jit::detail::create_compiler(config);
    ASSERT_TRUE(c.has_value());
    std::mt19937_64 rng(5);
    auto g = random_program(rng, 50);
    ASSERT_TRUE(compile(**c, g, Options{}).has_value());
    const auto first = ours();
    ASSERT_EQ(first.size(), 1u);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ours().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(ours().empty()) << "the idle compiler process is still there";

    auto k = compile(**c, g, with_lanes(8));
    ASSERT_TRUE(k.has_value()) << k.error().detail;
    Columns cols(*g, 11);
    fill_inputs(rng, cols);
    cols.run(**k, *g);
    EXPECT_TRUE(matches_reference(*g, cols));
    const auto second = ours();
    EXPECT_EQ(second.size(), 1u);
    EXPECT_NE(second, first);
}

// While somebody waits for a compilation, it goes ahead of those nobody waits
// for: with the only compiler process busy on a long program and another one
// queued, the expedited compilation is delivered after at most the piece in
// progress, before either of them.
TEST(JitProcess, ExpeditedCompilationGoesFirst) {
    TempDir dir;
    auto c = kiv::jit::detail::create_compiler({dir.path / "kernel.key", {}, 1});
    ASSERT_TRUE(c.has_value());
    std::mt19937_64 rng(77);
    auto long_one = random_program(rng, 40000);
    auto queued = random_program(rng, 200);
    auto wanted = random_program(rng, 200);
    ASSERT_GT(kiv::jit::detail::ProgramCut(*long_one, 1).piece_count(), 3u);
    auto first = (*c)->compile_async(long_one, Want::Value, with_lanes(1));
    auto second = (*c)->compile_async(queued, Want::Value, with_lanes(1));
    auto third = (*c)->compile_async(wanted, Want::Value, with_lanes(1));
    (*c)->expedite(*wanted);
    ASSERT_EQ(third.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_TRUE(third.get().has_value());
    EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_TRUE(first.get().has_value());
    EXPECT_TRUE(second.get().has_value());
}

// One frame as a compiler process would send it; `damage` spoils its checksum.
std::string frame(std::uint32_t kind, const std::string& payload, std::uint64_t length = ~std::uint64_t{0},
                  std::uint32_t magic = 0x4a56494b, std::uint32_t damage = 0) {
    if (length == ~std::uint64_t{0}) length = payload.size();
    std::string out;
    auto put = [&](std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    put(magic, 4), put(kind, 4), put(length, 8);
    boost::crc_32_type crc;
    crc.process_bytes(out.data(), out.size());
    crc.process_bytes(payload.data(), payload.size());
    put(crc.checksum() ^ damage, 4);
    return out + payload;
}

std::string text(const std::string& s) {
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(static_cast<std::uint64_t>(s.size()) >> (8 * i)));
    return out + s;
}

// What the library takes from its compiler process is checked, not trusted: a
// process that says nothing, lies about lengths, kinds or the host, damages a
// frame, sends what is not object code or stops talking fails the
// compilation, and nothing crashes or hangs.
TEST(JitProcess, HostileCompilerProcessesFailCleanly) {
    ASSERT_NE(shared().compiler, nullptr);
    const std::string hello = frame(1, text(std::string(shared().compiler->host_identity())));
    const std::uint64_t huge = std::uint64_t{1} << 40;
    struct Case {
        const char* what;
        std::string sends;  // then it exits, or with `stalls` waits for ever
        errc code;
        bool stalls = false;
    };
    const std::vector<Case> cases = {
        {"exits at once", "", errc::jit_target},
        {"another magic", frame(1, text("x"), ~std::uint64_t{0}, 0x12345678), errc::jit_target},
        {"a hello longer than allowed", frame(1, "", huge), errc::jit_target},
        {"another host", frame(1, text("sparc;v9;")), errc::jit_target},
        {"a frame of a kind it may not send", hello + frame(2, "x"), errc::jit_module},
        {"an object longer than allowed", hello + frame(3, "", huge), errc::jit_module},
        {"an object cut short", hello + frame(3, std::string(100, 'x'), 1000), errc::jit_module},
        {"an empty object", hello + frame(3, text("")), errc::jit_module},
        {"a report longer than its object", hello + frame(3, std::string("\xff\0\0\0\0\0\0\0", 8)), errc::jit_module},
        {"garbage for object code", hello + frame(3, text("") + std::string(64, '\x5a')), errc::jit_module},
        {"a damaged frame", frame(1, text(std::string(shared().compiler->host_identity())), ~std::uint64_t{0},
                                  0x4a56494b, 0x40), errc::jit_target},
        {"a failure code outside the JIT's", hello + frame(4, std::string(1, '\x03') + text("no")), errc::jit_module},
        {"a failure it may report", hello + frame(4, std::string(1, '\x12') + text("bad module")), errc::jit_verify},
        // One that stops talking is given the time allowed, then killed.
        {"never greets", "", errc::jit_target, true},
        {"greets and never answers", hello, errc::jit_module, true},
        {"sends a frame header, then nothing", hello + frame(3, text("")).substr(0, 20), errc::jit_module, true},
    };
    Program p(1);
    p.output(0, p.op(Op::exp, p.input(0)));
    auto g = p.finish();
    Options quick;
    quick.compile_timeout = 0.5;
    TempDir dir;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& t = cases[i];
        SCOPED_TRACE(t.what);
        auto data = dir.path / ("frames" + std::to_string(i));
        { std::ofstream(data, std::ios::binary) << t.sends; }
        auto script = dir.path / ("process" + std::to_string(i));
        {
            std::ofstream out(script);
            out << "#!/bin/sh\ncat '" << data.string() << "' >&0\n" << (t.stalls ? "exec sleep 600\n" : "");
        }
        ::chmod(script.c_str(), 0700);
        auto c = kiv::jit::detail::create_compiler({dir.path / "kernel.key", script});
        ASSERT_TRUE(c.has_value());
        auto pending = (*c)->compile_async(g, Want::Value, quick);
        ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        auto r = pending.get();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code, t.code) << r.error().detail;
        if (t.stalls) {
            EXPECT_NE(r.error().detail.find("time allowed"), std::string::npos) << r.error().detail;
        }
    }
}

// Without its compiler process nothing compiles, but stored code is still
// adopted: linking happens in this process.
TEST(JitProcess, MissingProcessStillAdopts) {
    ASSERT_NE(shared().compiler, nullptr);
    Program p(1);
    p.output(0, p.op(Op::cbrt, p.input(0)));
    auto g = p.finish();
    auto stored = compile(*shared().compiler, g, Options{});
    ASSERT_TRUE(stored.has_value());
    TempDir dir;
    auto c = kiv::jit::detail::create_compiler({shared().dir.path / "keys" / "kernel.key", dir.path / "missing"});
    ASSERT_TRUE(c.has_value());
    auto r = compile(**c, g, Options{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, errc::jit_target);
    auto adopted = (*c)->adopt((*stored)->object(), (*stored)->symbol(), *g, Want::Value, Options{});
    ASSERT_TRUE(adopted.has_value()) << adopted.error().detail;
    Columns cols(*g, 5);
    std::mt19937_64 rng(2);
    fill_inputs(rng, cols);
    cols.run(**adopted, *g);
    EXPECT_TRUE(matches_reference(*g, cols));
}

// ----------------------------------------------------------------- exit --

// C exit() destroys static objects in the reverse order of their registration.
// The JIT's gate (llvm_gate.hpp) registers its exit handler once the JIT is
// up and relies on running before every static object LLVM uses: so neither
// LLVM nor this library may register another exit-time destructor afterwards,
// while compiling, linking, adopting and giving code back. Every registration
// of the process passes here and is counted while a test watches. The
// library's code is wherever create_compiler is: linked into this binary.
std::atomic<bool> watching_exit_registrations{false};
std::atomic<int> late_exit_registrations{0};
std::atomic<const void*> library_base{nullptr};

}  // namespace

extern "C" int __cxa_atexit(void (*destroy)(void*), void* object, void* dso) {
    using Real = int (*)(void (*)(void*), void*, void*);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "__cxa_atexit"));
    if (watching_exit_registrations.load()) {
        Dl_info info{};
        if (::dladdr(__builtin_return_address(0), &info) != 0 && info.dli_fname != nullptr &&
            (std::strstr(info.dli_fname, "libLLVM") != nullptr || info.dli_fbase == library_base.load()))
            late_exit_registrations.fetch_add(1);
    }
    return real(destroy, object, dso);
}

namespace {

// In a process of its own (a new one, started afresh), where this is the first compiler.
void register_nothing_after_the_jit_is_up() {
    TempDir dir;
    auto c = kiv::jit::detail::create_compiler({dir.path / "kernel.key"});
    if (!c) std::exit(2);
    Dl_info library{};
    if (::dladdr(reinterpret_cast<void*>(&kiv::jit::detail::create_compiler), &library) == 0) std::exit(5);
    library_base = library.dli_fbase;
    special_values();  // this test's own table, which fill_inputs would make while watched
    watching_exit_registrations = true;
    std::mt19937_64 rng(30);
    for (std::uint32_t width : {1u, 8u}) {
        Options o = with_lanes(width);
        o.codegen.veclib = VecLib::Libmvec;
        Program p(2);
        auto a = p.input(0), b = p.input(1);
        for (Op f : {Op::sin, Op::exp, Op::pow}) p.output(0, kiv::rt::arity(f) == 1 ? p.op(f, a) : p.op(f, a, b));
        auto g = p.finish();
        auto k = compile(**c, g, o);
        if (!k) std::exit(3);
        auto adopted = (*c)->adopt((*k)->object(), (*k)->symbol(), *g, Want::Value, o);
        if (!adopted) std::exit(4);
        Columns cols(*g, 9);  // vector math: close to the reference, not equal
        fill_inputs(rng, cols);
        cols.run(**adopted, *g);
    }
    watching_exit_registrations = false;
    std::exit(late_exit_registrations.load() == 0 ? 0 : 1);
}

TEST(JitExit, NothingRegistersExitTimeDestructorsOnceTheJitIsUp) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(register_nothing_after_the_jit_is_up(), ::testing::ExitedWithCode(0), "");
}

// ------------------------------------------------------------ lifetime --

long resident_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

TEST_F(Jit, DroppedKernelsGiveTheirCodeBack) {
#if defined(__SANITIZE_ADDRESS__)
    // Its quarantine keeps freed memory resident; LeakSanitizer covers leaks there.
    GTEST_SKIP() << "AddressSanitizer's quarantine holds freed memory";
#endif
    std::mt19937_64 rng(1);
    auto g = random_program(rng, 30);
    auto round = [&](int count) {
        for (int i = 0; i < count; ++i) {
            Options o = with_lanes(i % 2 ? 1 : 4);
            o.codegen.opt_level = Level::O1;
            o.codegen.codegen_level = Level::O0;
            auto k = must_compile(g, o);
            ASSERT_TRUE(k);
            Columns c(*g, 3);
            c.run(*k, *g);
        }
    };
    round(100);  // warm up allocator pools and LLVM's one-time state
    long before = resident_kib();
    round(400);
    long grown = resident_kib() - before;
    // Kept code and JITDylibs cost about 18 KiB per kernel; given back, the
    // growth is noise.
    EXPECT_LT(grown, 2 * 1024) << "KiB grown over 400 kernels";
}

TEST(JitLifetime, KernelsOutliveTheirCompilerAndShutdownIsClean) {
    TempDir dir;
    KernelPtr survivor;
    std::vector<kiv::jit::KernelFuture> pending;
    std::mt19937_64 rng(9);
    auto g = random_program(rng, 50);
    {
        auto c = kiv::jit::detail::create_compiler({dir.path / "kernel.key"});
        ASSERT_TRUE(c.has_value());
        auto k = compile(**c, g, Options{});
        ASSERT_TRUE(k.has_value());
        survivor = *k;
        // Leave compilations queued and in flight when the compiler goes.
        for (int i = 0; i < 6; ++i) pending.push_back((*c)->compile_async(random_program(rng, 3000), Want::Value, Options{}));
    }
    for (auto& f : pending) {
        ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        auto r = f.get();
        if (!r) {
            EXPECT_EQ(r.error().code, errc::jit_module);
        }
    }
    pending.clear();
    Columns c(*g, 9);
    fill_inputs(rng, c);
    c.run(*survivor, *g);
    EXPECT_TRUE(matches_reference(*g, c));
    survivor.reset();
}

TEST(JitLifetime, ShutdownFromTwoThreadsLeavesTheCompilerSafeToHold) {
    TempDir dir;
    std::mt19937_64 rng(10);
    auto g = random_program(rng, 50);
    auto c = kiv::jit::detail::create_compiler({dir.path / "kernel.key"});
    ASSERT_TRUE(c.has_value());
    Compiler& compiler = **c;
    auto k = compile(compiler, g, Options{});
    ASSERT_TRUE(k.has_value());
    std::vector<kiv::jit::KernelFuture> pending;
    for (int i = 0; i < 4; ++i) pending.push_back(compiler.compile_async(random_program(rng, 3000), Want::Value, Options{}));
    std::thread other([&] { compiler.shutdown(); });
    compiler.shutdown();
    other.join();
    for (auto& f : pending) EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // After shutdown a request fails at once instead of waiting for a thread that is gone.
    auto late = compiler.compile_async(g, Want::Value, Options{});
    ASSERT_EQ(late.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    ASSERT_FALSE(late.get().has_value());
    EXPECT_EQ(late.get().error().code, errc::jit_module);
    Columns cols(*g, 9);
    fill_inputs(rng, cols);
    cols.run(**k, *g);
    EXPECT_TRUE(matches_reference(*g, cols));
    compiler.shutdown();
}

TEST_F(Jit, ConcurrentCompilationAndCalls) {
    std::mt19937_64 rng(4);
    std::vector<std::shared_ptr<const Graph<double>>> graphs;
    for (int i = 0; i < 4; ++i) graphs.push_back(random_program(rng, 80));
    std::vector<kiv::jit::KernelFuture> futures(graphs.size());
    std::vector<std::thread> submitters;
    for (std::size_t i = 0; i < graphs.size(); ++i)
        submitters.emplace_back([&, i] { futures[i] = jit().compile_async(graphs[i], Want::Value, with_lanes(i % 2 ? 8 : 0)); });
    for (auto& t : submitters) t.join();
    std::vector<KernelPtr> kernels;
    for (auto& f : futures) {
        auto r = f.get();
        ASSERT_TRUE(r.has_value());
        kernels.push_back(*r);
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&, t] {
            std::mt19937_64 local(100 + t);
            for (int rep = 0; rep < 20; ++rep) {
                std::size_t i = (t + rep) % graphs.size();
                Columns c(*graphs[i], 1 + local() % 40);
                fill_inputs(local, c);
                c.run(*kernels[i], *graphs[i]);
                if (!matches_reference(*graphs[i], c)) ++failures;
            }
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(failures.load(), 0);
}

// ---------------------------------------------------------- fingerprint --

// Nodes x (0), y (1), add(x, y) (2) as the only output, with its operand rows.
Graph<double> add_graph() {
    Graph<double> g;
    g.names = {"x", "y"};
    g.nodes = {{Op::var, 0.0, 0}, {Op::var, 0.0, 1}, {Op::add, 0.0, 0}};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> edges = {{2, 0}, {2, 1}};
    std::vector<std::uint32_t> props = {0, 1};
    g.operands = kiv::rt::OperandGraph(boost::edges_are_sorted, edges.begin(), edges.end(), props.begin(), 3);
    g.outputs = {2};
    g.block_sizes = {1, 0, 0};
    g.instructions = {{0}, {1}, {2}};
    return g;
}

TEST(JitFingerprint, KnownValueAndEveryFieldCounts) {
    const auto base = add_graph();
    // Independently computed FNV-1a 64 of the little-endian byte layout.
    EXPECT_EQ(kiv::rt::fingerprint(base), 0xc420216bf18a01b0ull);

    struct Case { const char* what; std::function<void(Graph<double>&)> change; bool counts; };
    const std::vector<Case> cases = {
        {"symbol count", [](Graph<double>& g) { g.names.push_back("z"); }, true},
        {"seed count", [](Graph<double>& g) { g.seed_count = 1; }, true},
        {"block sizes", [](Graph<double>& g) { g.block_sizes = {0, 1, 0}; }, true},
        {"instruction dropped", [](Graph<double>& g) { g.instructions.pop_back(); }, true},
        {"node op", [](Graph<double>& g) { g.nodes[2].op = Op::mul; }, true},
        {"node value", [](Graph<double>& g) { g.nodes[0].value = -0.0; }, true},
        {"node slot", [](Graph<double>& g) { g.nodes[1].slot = 3; }, true},
        {"operand order", [](Graph<double>& g) {
             std::vector<std::pair<std::uint64_t, std::uint64_t>> e = {{2, 1}, {2, 0}};
             std::vector<std::uint32_t> p = {0, 1};
             g.operands = kiv::rt::OperandGraph(boost::edges_are_sorted, e.begin(), e.end(), p.begin(), 3);
         }, true},
        {"outputs", [](Graph<double>& g) { g.outputs = {1}; }, true},
        {"symbol names", [](Graph<double>& g) { g.names = {"a", "b"}; }, false},
        {"fused form of a step", [](Graph<double>& g) { g.instructions[2].negate = 1; }, false},
        {"steps", [](Graph<double>& g) { g.steps.resize(3); }, false},
    };
    for (const auto& t : cases) {
        auto g = base;
        t.change(g);
        EXPECT_EQ(kiv::rt::fingerprint(g) != kiv::rt::fingerprint(base), t.counts) << t.what;
    }
    // Nodes the operand rows do not cover hash as absent operands, without reading past them.
    auto g = base;
    g.instructions.push_back({9});
    EXPECT_NE(kiv::rt::fingerprint(g), kiv::rt::fingerprint(base));
}

}  // namespace
