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
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "kiv/lib/fingerprint.hpp"
#include "kiv/lib/jit.hpp"
#include "../../../src/lib/jit/auth.hpp"
#include "../../../src/lib/jit/internal.hpp"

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
        return push({k < g.names.size() ? Op::var : Op::seed, StepKind::Plain, k, 0, 0, 0.0});
    }
    std::uint32_t constant(double v) { return push({Op::constant, StepKind::Plain, 0, 0, 0, v}); }
    std::uint32_t op(Op o, std::uint32_t a, std::uint32_t b = 0, std::uint32_t c = 0) {
        return push({o, StepKind::Plain, a, b, c, 0.0});
    }
    // b*a + c, or c - b*a when negated, with one rounding.
    std::uint32_t fused(bool negate, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
        return push({Op::add, negate ? StepKind::Fnma : StepKind::Fma, a, b, c, 0.0});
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
            case Op::constant: r[i] = s.k; break;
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
    return c.compile_async(std::move(g), o).get();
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
    auto none = jit().compile_async(nullptr, Options{}).get();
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

struct Stored {
    std::shared_ptr<const Graph<double>> graph;
    KernelShape shape;
    KernelPtr kernel;
};

class JitStored : public Jit {
protected:
    Stored make() {
        Program p(2, 1);
        auto a = p.input(0), b = p.input(1), s = p.input(2);
        p.output(0, p.op(Op::hypot, a, b));
        p.output(1, p.fused(true, a, s, b));
        auto g = p.finish();
        return {g, {3, 1, 1, 0}, must_compile(g, with_lanes(4))};
    }
};

TEST_F(JitStored, RetainedObjectIsAdoptedAndComputesTheSame) {
    auto st = make();
    ASSERT_TRUE(st.kernel);
    auto code = st.kernel->object();
    ASSERT_FALSE(code.empty());
    auto adopted = jit().adopt(code, st.kernel->symbol(), st.shape);
    ASSERT_TRUE(adopted.has_value()) << adopted.error().detail;
    EXPECT_EQ((*adopted)->symbol(), st.kernel->symbol());
    // An adopted kernel carries its sealed code on, so it can be stored again.
    EXPECT_TRUE(std::ranges::equal((*adopted)->object(), code));
    // Adopting twice gives two independent kernels.
    auto again = jit().adopt(code, st.kernel->symbol(), st.shape);
    ASSERT_TRUE(again.has_value());
    st.kernel.reset();

    Columns c(*st.graph, 13);
    std::mt19937_64 rng(3);
    fill_inputs(rng, c);
    c.run(**adopted, *st.graph);
    EXPECT_TRUE(matches_reference(*st.graph, c));
}

TEST_F(JitStored, AlteredForeignOrMismatchedCodeIsRefused) {
    auto st = make();
    ASSERT_TRUE(st.kernel);
    std::vector<std::uint8_t> code(st.kernel->object().begin(), st.kernel->object().end());
    const std::string symbol(st.kernel->symbol());

    // One flipped bit anywhere: in the header, the symbol, the object code, the MAC.
    for (std::size_t at : {std::size_t{9}, std::size_t{64}, code.size() / 2, code.size() - 40, code.size() - 1}) {
        auto bad = code;
        bad[at] ^= 0x01;
        auto r = jit().adopt(bad, symbol, st.shape);
        ASSERT_FALSE(r.has_value()) << "byte " << at;
        EXPECT_EQ(r.error().code, errc::jit_object);
    }
    struct Case { const char* what; std::vector<std::uint8_t> code; std::string symbol; KernelShape shape; };
    const std::vector<Case> cases = {
        {"wrong input count", code, symbol, {2, 1, 1, 0}},
        {"wrong block sizes", code, symbol, {3, 1, 0, 1}},
        {"another symbol", code, "kiv_kernel_other", st.shape},
        {"truncated", std::vector<std::uint8_t>(code.begin(), code.end() - 1), symbol, st.shape},
        {"empty", {}, symbol, st.shape},
        {"garbage", std::vector<std::uint8_t>(200, 0x5a), symbol, st.shape},
    };
    for (const auto& t : cases) {
        auto r = jit().adopt(t.code, t.symbol, t.shape);
        ASSERT_FALSE(r.has_value()) << t.what;
        EXPECT_EQ(r.error().code, errc::jit_object) << t.what;
    }

    // Sealed by another user's key: refused.
    TempDir other;
    auto foreign = kiv::jit::detail::create_compiler({other.path / "kernel.key"});
    ASSERT_TRUE(foreign.has_value());
    auto r = (*foreign)->adopt(code, symbol, st.shape);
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

// A key others can read, or one reached through a link, seals nothing and opens nothing.
TEST(JitKey, UnsafeKeyFilesAreRefused) {
    TempDir dir;
    auto path = dir.path / "kernel.key";
    ASSERT_TRUE(kiv::jit::detail::load_or_create_secret(path).has_value());
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    auto r = kiv::jit::detail::load_or_create_secret(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, errc::jit_object);

    auto linked = dir.path / "linked.key";
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    fs::create_symlink(path, linked);
    EXPECT_FALSE(kiv::jit::detail::load_or_create_secret(linked).has_value());

    auto short_key = dir.path / "short.key";
    { std::ofstream(short_key) << "short"; }
    ::chmod(short_key.c_str(), 0600);
    EXPECT_FALSE(kiv::jit::detail::load_or_create_secret(short_key).has_value());

    // A compiler with an unusable key still compiles, but retains nothing and adopts nothing.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    auto compiler = kiv::jit::detail::create_compiler({path});
    ASSERT_TRUE(compiler.has_value());
    Program p(1);
    p.output(0, p.op(Op::sqrt, p.input(0)));
    auto k = compile(**compiler, p.finish(), Options{});
    ASSERT_TRUE(k.has_value());
    EXPECT_TRUE((*k)->object().empty());
    auto good = shared().compiler ? compile(*shared().compiler, p.finish(), Options{}) : k;
    ASSERT_TRUE(good.has_value());
    auto adopted = (*compiler)->adopt((*good)->object(), (*good)->symbol(), {1, 1, 0, 0});
    EXPECT_FALSE(adopted.has_value());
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

// ------------------------------------------------------------ lifetime --

long resident_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

TEST_F(Jit, DroppedKernelsGiveTheirCodeBack) {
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
        for (int i = 0; i < 6; ++i) pending.push_back((*c)->compile_async(random_program(rng, 3000), Options{}));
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
    for (int i = 0; i < 4; ++i) pending.push_back(compiler.compile_async(random_program(rng, 3000), Options{}));
    std::thread other([&] { compiler.shutdown(); });
    compiler.shutdown();
    other.join();
    for (auto& f : pending) EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // After shutdown a request fails at once instead of waiting for a thread that is gone.
    auto late = compiler.compile_async(g, Options{});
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
        submitters.emplace_back([&, i] { futures[i] = jit().compile_async(graphs[i], with_lanes(i % 2 ? 8 : 0)); });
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
