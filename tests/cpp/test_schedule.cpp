// The interpreter's schedule (runs of one operation, negations folded into
// their readers, registers reused) against the steps it was made from: random
// programs with every feature that reorders or rewrites a step, run step by
// step as the reference and through the schedule at one point and in blocks.
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/graph.hpp"
#include "rt/interp/interpret.hpp"
#include "rt/interp/program.hpp"
#include "rt/interp/schedule.hpp"

namespace {

using kiv::rt::Graph;
using kiv::rt::detail::Compiled;
using kiv::rt::Op;
using kiv::rt::detail::lane_paths;
using kiv::rt::detail::LanePath;
using kiv::rt::detail::Outputs;
using kiv::rt::detail::use_lane_path;
using kiv::rt::detail::Step;
using kiv::rt::detail::StepKind;

struct Shape {
    const char* name;
    std::uint32_t inputs;
    std::uint32_t steps;
    double neg_share;    // how often a step is a neg
    double recent;       // how often an operand is one of the last few steps (chains)
    bool outputs_negs;   // whether outputs may name neg steps
};

// Splits g's outputs over the three blocks, as derivative programs have them.
void in_three_blocks(Graph<double>& g) {
    const std::size_t nout = g.output_registers.size(), third = nout / 3;
    g.outputs.assign(nout, 0);
    g.block_sizes = {third, third, nout - 2 * third};
}

// A program over `inputs` inputs: the vars, some constants, then random steps.
Graph<double> random_program(const Shape& sh, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Graph<double> g;
    for (std::uint32_t k = 0; k < sh.inputs; ++k) g.names.push_back(fmt::format("x{}", k));
    auto& steps = g.steps;
    for (std::uint32_t k = 0; k < sh.inputs; ++k) steps.push_back(Step{Op::var, StepKind::Plain, k, 0, 0});
    for (double c : {2.0, -0.0, 0.5, std::numeric_limits<double>::infinity()}) {
        Step s;
        s.set_constant(c);
        steps.push_back(s);
    }
    auto pick = [&] {
        const auto n = static_cast<std::uint32_t>(steps.size());
        if (u(rng) < sh.recent) return n - 1 - static_cast<std::uint32_t>(u(rng) * std::min<std::uint32_t>(n, 3));
        return static_cast<std::uint32_t>(u(rng) * n);
    };
    // Adds and fused steps read negations often, so every folding is exercised.
    auto pick_neg = [&] {
        std::vector<std::uint32_t> negs;
        for (std::uint32_t i = 0; i < steps.size(); ++i)
            if (steps[i].kind == StepKind::Plain && steps[i].op == Op::neg) negs.push_back(i);
        if (negs.empty() || u(rng) < 0.5) return pick();
        return negs[static_cast<std::size_t>(u(rng) * negs.size())];
    };
    const Op plain[] = {Op::add, Op::add, Op::mul, Op::div, Op::sqrt, Op::abs, Op::sin, Op::exp,
                        Op::lt,  Op::le,  Op::max, Op::pow, Op::select, Op::neg};
    while (steps.size() < sh.steps) {
        Step s;
        const double r = u(rng);
        if (r < sh.neg_share) {
            s.op = Op::neg;
            s.x = u(rng) < 0.2 ? pick_neg() : pick();  // sometimes a neg of a neg
        } else if (r < sh.neg_share + 0.25) {
            s.op = Op::add;
            s.kind = u(rng) < 0.5 ? StepKind::Fma : StepKind::Fnma;
            s.x = pick_neg();
            s.y = u(rng) < 0.2 ? s.x : pick_neg();  // the same register twice
            s.z = pick_neg();
        } else {
            s.op = plain[static_cast<std::size_t>(u(rng) * std::size(plain))];
            s.x = s.op == Op::add ? pick_neg() : pick();
            s.y = s.op == Op::add ? (u(rng) < 0.1 ? s.x : pick_neg()) : pick();
            s.z = pick();
            if (arity(s.op) < 3) s.z = 0;
            if (arity(s.op) < 2) s.y = 0;
        }
        steps.push_back(s);
    }
    const auto n = static_cast<std::uint32_t>(steps.size());
    for (std::uint32_t k = 0; k < 12; ++k) {
        std::uint32_t r = n - 1 - static_cast<std::uint32_t>(u(rng) * std::min<std::uint32_t>(n, 40));
        if (!sh.outputs_negs)
            while (steps[r].kind == StepKind::Plain && steps[r].op == Op::neg) --r;
        g.output_registers.push_back(r);
    }
    g.output_registers.push_back(0);                       // an input as an output
    g.output_registers.push_back(g.output_registers[0]);   // one register twice
    in_three_blocks(g);
    return g;
}

// g in a program holder, as the interpreter runs it.
Compiled<double> held(Graph<double> g) { return Compiled<double>(std::make_shared<const Graph<double>>(std::move(g))); }

std::vector<double> column_values(std::uint32_t seed, std::size_t points) {
    std::mt19937 rng(seed);
    const double special[] = {0.0, -0.0, 1.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity(), -2.5, 1e-310};
    std::vector<double> v(points);
    for (double& x : v)
        x = rng() % 4 == 0 ? special[rng() % std::size(special)]
                           : std::uniform_real_distribution<double>(-3.0, 3.0)(rng);
    return v;
}

void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

// Runs g through the interpreter over `points` points, reading the blocks in
// `read`, and step by step as the reference, and compares every output read
// bit for bit.
void expect_agrees(const Compiled<double>& p, std::uint32_t seed, std::size_t points, const std::string& what,
                   unsigned read = 0b111) {
    const Graph<double>& g = *p.graph;
    const std::size_t nin = g.names.size(), nout = g.output_registers.size();
    std::vector<std::vector<double>> in(nin);
    std::vector<const double*> cols;
    for (std::size_t k = 0; k < nin; ++k) {
        in[k] = column_values(seed * 100 + static_cast<std::uint32_t>(k), points);
        cols.push_back(in[k].data());
    }
    // One column list per block, each its own array, as the callers hand them.
    std::vector<std::vector<double>> res(nout, std::vector<double>(points));
    std::array<std::vector<double*>, 3> outs;
    Outputs out;
    out.read = read;
    std::vector<bool> compared;
    for (std::size_t b = 0; b < 3; ++b) compared.insert(compared.end(), g.block_sizes[b], (read >> b & 1) != 0);
    for (std::size_t b = 0, o = 0; b < 3; ++b) {
        for (std::size_t k = 0; k < g.block_sizes[b]; ++k) outs[b].push_back(res[o++].data());
        out.block[b] = {outs[b].data(), outs[b].size()};
    }
    kiv::rt::detail::interpret(p, cols.data(), out, points);

    std::vector<double> point(nin), regs(g.steps.size());
    for (std::size_t j = 0; j < points; ++j) {
        for (std::size_t k = 0; k < nin; ++k) point[k] = in[k][j];
        kiv::rt::detail::run_scalar(g, point.data(), regs.data());
        for (std::size_t o = 0; o < nout; ++o) {
            if (!compared[o]) continue;
            ASSERT_EQ(std::bit_cast<std::uint64_t>(res[o][j]), std::bit_cast<std::uint64_t>(regs[g.output_registers[o]]))
                << what << " read " << read << " points " << points << " point " << j << " output " << o;
        }
    }
}

class ScheduleAgrees : public ::testing::TestWithParam<Shape> {};

// Blocks of points run on every instruction set this machine has.
TEST_P(ScheduleAgrees, WithTheStepsBitForBit) {
    const Shape& sh = GetParam();
    for (const LanePath path : lane_paths()) {
        use_lane_path(path);
        for (std::uint32_t seed = 1; seed <= 6; ++seed) {
            const Compiled<double> p = held(random_program(sh, seed));
            ASSERT_LE(p.schedule().registers, p.graph->steps.size());
            for (std::size_t points : {1, 5, 8, 37, 100})
                expect_agrees(p, seed, points, fmt::format("{} seed {} path {}", sh.name, seed, int(path)));
        }
    }
    use_lane_path(lane_paths().back());
}

// A caller that reads some blocks only runs a schedule of the steps those
// blocks need; what it reads is still bit for bit the steps' results.
TEST_P(ScheduleAgrees, WhenSomeBlocksAreRead) {
    const Shape& sh = GetParam();
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
        const Compiled<double> p = held(random_program(sh, seed));
        for (unsigned read : {0b001u, 0b010u, 0b100u, 0b011u, 0b110u, 0b101u}) {
            ASSERT_NE(&p.schedule(read), &p.schedule());
            for (std::size_t points : {1, 37})
                expect_agrees(p, seed, points, fmt::format("{} seed {}", sh.name, seed), read);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ScheduleAgrees,
    ::testing::Values(Shape{"mixed", 4, 300, 0.15, 0.3, true}, Shape{"many_negs", 3, 300, 0.4, 0.3, true},
                      Shape{"chains", 2, 400, 0.1, 0.9, false}, Shape{"wide", 40, 600, 0.15, 0.05, true},
                      Shape{"window_crossing", 6, 9000, 0.15, 0.3, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A long chain keeps few values live: the schedule needs far fewer registers
// than steps, so the working set does not grow with the program.
TEST(Schedule, RegistersFollowWhatIsLive) {
    Graph<double> g;
    g.names = {"x"};
    g.steps.push_back(Step{Op::var, StepKind::Plain, 0, 0, 0});
    for (std::uint32_t i = 1; i < 20000; ++i) g.steps.push_back(Step{Op::sin, StepKind::Plain, i - 1, 0, 0});
    const auto sc = kiv::rt::detail::schedule_steps(g.steps, {19999}, {1, 0, 0});
    EXPECT_LE(sc.registers, 4u);
    EXPECT_EQ(sc.runs.size(), 3u);  // the var, one run of sin, the copy of the output
}

// A value read long after it is made keeps its register until then, and a
// register freed early is not reused before: every var is read again in
// reverse after all the sines are made.
TEST(Schedule, ValuesLiveAcrossWindowsKeepTheirRegisters) {
    constexpr std::uint32_t n = 20000;
    Graph<double> g;
    for (std::uint32_t k = 0; k < n; ++k) {
        g.names.push_back(fmt::format("x{}", k));
        g.steps.push_back(Step{Op::var, StepKind::Plain, k, 0, 0});
    }
    for (std::uint32_t k = 0; k < n; ++k) g.steps.push_back(Step{Op::sin, StepKind::Plain, k, 0, 0});
    std::uint32_t sum = 2 * n - 1;
    for (std::uint32_t k = n - 1; k-- > 0;) {
        g.steps.push_back(Step{Op::add, StepKind::Plain, sum, n + k, 0});
        sum = static_cast<std::uint32_t>(g.steps.size() - 1);
    }
    g.output_registers = {sum, n + 5, 3};
    in_three_blocks(g);
    const Compiled<double> p = held(std::move(g));
    EXPECT_GE(p.schedule().registers, n);
    for (std::size_t points : {1, 9}) expect_agrees(p, 7, points, "live across windows");
}

}  // namespace
