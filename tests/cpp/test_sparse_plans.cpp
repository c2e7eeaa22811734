// The derivative plans built the sparse way (a reverse sweep over the nodes
// that receive an adjoint, a pattern of index lists, the colouring of compressed
// rows) against the dense construction they replace, kept here as the
// reference: the same nodes, numbered the same, and the same plans, so graph
// files and programs do not change.
#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/builder.hpp"
#include "kiv/graph.hpp"
#include "kiv/lib/color.hpp"
#include "kiv/lib/fingerprint.hpp"
#include "rt/derive/plans.hpp"
#include "rt/derive/recover.hpp"
#include "rt/derive/rules.hpp"
#include "rt/expr.hpp"
#include "rt/graph.hpp"
#include "rt/reach.hpp"

namespace {

using kiv::rt::Arena;
using kiv::rt::Curvature;
using kiv::rt::Expr;
using kiv::rt::kNoNode;
using kiv::rt::Node;
using kiv::rt::NodeId;
using kiv::rt::Op;
using kiv::rt::PatternRow;
namespace d = kiv::rt::detail;

// ---- the dense reference -------------------------------------------------

std::vector<NodeId> dense_gradient(Arena& arena, NodeId root) {
    arena.seal();
    // The count is taken before the sweep makes nodes of its own. The adjoint nodes appended from
    // here on have indices of n or more, so they get no slot in adjoint and are not swept
    // themselves.
    const std::size_t n = arena.size();
    std::vector<NodeId> adjoint(n, kNoNode);
    adjoint[root] = arena.constant(1.0);
    // The first contribution to node k is stored as it is and each later one is added on top, so
    // contributions p then q ask for add(p, q). The operand order counts: expect_same_arena
    // compares a and b separately, so add(q, p) would be a different arena. Constant zeros are
    // dropped before they can make an add node.
    auto accumulate = [&](NodeId k, const Expr& e) {
        const NodeId node = kiv::rt::node_in(arena, e);
        if (arena.is_constant(node, 0.0)) return;
        adjoint[k] = adjoint[k] == kNoNode ? node : arena.make_node(Op::add, adjoint[k], node);
    };
    // Operands have lower indices than the node that reads them, so going downwards completes the
    // adjoint of i before it is passed on to the operands of i. The test i-- > 0 still visits
    // index 0 without the unsigned counter wrapping inside the loop.
    for (std::size_t i = n; i-- > 0;) {
        const NodeId p = adjoint[i];
        if (p == kNoNode || arena.is_constant(p, 0.0)) continue;
        d::propagate(arena, static_cast<NodeId>(i), p, accumulate);
    }
    // Asked for only after the sweep. If this makes a new node, its number follows those of the
    // adjoints, and moving the line could shift the numbering that the tests compare.
    const NodeId zero = arena.constant(0.0);
    std::vector<NodeId> out(arena.names.size(), kNoNode);
    // The result is indexed by symbol slot, not by node. A var that the root does not depend on
    // has no adjoint and gets the zero node.
    for (std::size_t i = 0; i < n; ++i)
        if (arena.nodes[i].op == Op::var && arena.nodes[i].slot < out.size())
            out[arena.nodes[i].slot] = adjoint[i] == kNoNode ? zero : adjoint[i];
    // Catches names that have no var node among the first n, so each entry returned is a real node
    // id.
    for (NodeId& o : out)
        if (o == kNoNode) o = zero;
    return out;
}

// Finds which pairs of symbols can have a nonzero second derivative, by structure alone and
// without looking at values. dep[i] is the set of symbols node i depends on, and the curvature
// class of an operation decides which pairs it adds. For x0 * x1 the sets are {0} and {1}, so the
// bits (0,1) and (1,0) are set and the diagonal stays empty.
std::vector<PatternRow> dense_pattern(const Arena& arena, NodeId output) {
    const std::size_t nsym = arena.names.size();
    // Nodes above the output cannot be its operands, so the tables stop there.
    const std::size_t n = static_cast<std::size_t>(output) + 1;
    std::vector<PatternRow> pattern(nsym, PatternRow(nsym));
    // Sets both a by b and b by a, which keeps the pattern symmetric whatever the order of the
    // arguments. An empty set on either side adds nothing, so a product with a constant leaves no
    // mark.
    auto add = [&](const PatternRow& a, const PatternRow& b) {
        for (auto j = a.find_first(); j != PatternRow::npos; j = a.find_next(j)) pattern[j] |= b;
        for (auto k = b.find_first(); k != PatternRow::npos; k = b.find_next(k)) pattern[k] |= a;
    };
    const std::vector<bool> marked = kiv::rt::reachable(arena, {&output, 1}, n);
    std::vector<PatternRow> dep(n, PatternRow(nsym));
    for (std::size_t i = 0; i < n; ++i) {
        if (!marked[i]) continue;
        const Node& node = arena.nodes[i];
        PatternRow& D = dep[i];
        switch (kiv::rt::info(node.op).curvature) {
            // D stays empty even if the operands depend on symbols, so nothing above this node
            // sees a dependence through it.
            case Curvature::none: break;
            case Curvature::symbol: D.set(node.slot); break;
            case Curvature::linear:
                for (NodeId k : kiv::rt::operands(node)) D |= dep[k];
                break;
            // A product is linear in each factor taken alone, so only pairs across the two factors
            // are added. A square has the same set on both sides and so still gets its diagonal:
            // x0 * x0 sets (0,0).
            case Curvature::product:
                D = dep[node.a] | dep[node.b];
                add(dep[node.a], dep[node.b]);
                break;
            // Linear in the numerator but curved in the denominator. For x0 / (x1 + x2) this adds
            // the pairs of 0 with 1 and 2, and the pairs among 1 and 2 including their diagonals,
            // but not (0,0).
            case Curvature::quotient:
                D = dep[node.a] | dep[node.b];
                add(dep[node.a], dep[node.b]);
                add(dep[node.b], dep[node.b]);
                break;
            // The condition, operand a, only picks a branch and adds no dependence. The curvature
            // inside each branch was recorded when the branch's own nodes were visited.
            case Curvature::choice: D = dep[node.b] | dep[node.c]; break;
            // D must hold the union of the operands' symbols before it is paired with itself, so
            // the loop has to finish first.
            case Curvature::general:
                for (NodeId k : kiv::rt::operands(node)) D |= dep[k];
                add(D, D);
                break;
        }
    }
    return pattern;
}

// Builds the gradient, colours the columns of the pattern, then sweeps once per colour over the
// sum of that colour's partials. The calls that make nodes must keep this order, because the
// result is compared by node number with hessian_plan.
d::HessianPlan dense_plan(Arena& arena, NodeId output) {
    d::HessianPlan plan;
    plan.value = output;
    plan.partial = dense_gradient(arena, output);
    const std::size_t nsym = arena.names.size();
    plan.coloring = kiv::rt::color_columns(dense_pattern(arena, output));
    plan.zero = arena.constant(0.0);
    const auto& cell = plan.coloring.cell;
    std::size_t entries = 0;
    for (std::uint64_t c : cell)
        if (c != kiv::kNone64) ++entries;
    // There is one entry per used cell, prefilled with the zero node. The writes below use the
    // cell values as indices, so those must lie below this count.
    plan.compressed.assign(entries, plan.zero);
    // scatter holds one row of nsym slots per colour. The guard avoids a division by zero for a
    // program without symbols, which then has no colours.
    const std::size_t colors = nsym ? plan.coloring.scatter.size() / nsym : 0;
    for (std::size_t c = 0; c < colors; ++c) {
        // The literal is only a placeholder: the first partial of the colour replaces it, so no
        // add with zero is requested.
        Expr s = Expr::lit(0.0);
        bool first = true;
        for (std::size_t j = 0; j < nsym; ++j) {
            if (plan.coloring.color[j] != c) continue;
            const Expr g = Expr::graph(&arena, plan.partial[j]);
            s = first ? g : kiv::rt::binary(Op::add, s, g);
            first = false;
        }
        // Each sweep starts from the arena as the earlier colours left it, so n grows from one
        // colour to the next. h[k] is the derivative by symbol k of the summed partials, and only
        // the slots that have a cell are kept.
        const auto h = dense_gradient(arena, kiv::rt::node_in(arena, s));
        for (std::size_t k = 0; k < nsym; ++k)
            if (cell[c * nsym + k] != kiv::kNone64) plan.compressed[cell[c * nsym + k]] = h[k];
    }
    return plan;
}

// One row per output, found by a full sweep each. An element is left out when its partial is the
// constant zero node, so sparsity is decided on the graph and not on values at a point.
d::JacobianPattern dense_jacobian(Arena& arena, const std::vector<NodeId>& outputs) {
    d::JacobianPattern jp;
    jp.value = outputs;
    jp.zero = arena.constant(0.0);
    jp.pattern.rowptr.push_back(0);
    jp.pattern.columns = arena.names.size();
    for (NodeId o : outputs) {
        const auto g = dense_gradient(arena, o);
        for (std::uint32_t j = 0; j < g.size(); ++j)
            if (!arena.is_constant(g[j], 0.0)) {
                jp.partial.push_back(g[j]);
                jp.pattern.col.push_back(j);
            }
        // Pushed for empty rows too, so row i always spans rowptr[i] to rowptr[i + 1]. The case
        // several_outputs_and_constants gives 0, 2, 2, 3, 6, where the constant output is the
        // repeated 2.
        jp.pattern.rowptr.push_back(jp.partial.size());
    }
    return jp;
}

// ---- the structures ------------------------------------------------------

struct Built {
    // The tests build one case into two of these and compare node ids across them, which relies on
    // equal builds numbering their nodes equally.
    Arena arena;
    std::vector<NodeId> outputs;
};

using Build = std::function<void(Built&)>;

std::vector<Expr> symbols(Arena& a, int n) {
    std::vector<Expr> x;
    for (int i = 0; i < n; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "x%03d", i);
        x.push_back(Expr::graph(&a, a.symbol(name)));
    }
    return x;
}

Expr L(double v) { return Expr::lit(v); }
Expr add(const Expr& a, const Expr& b) { return kiv::rt::binary(Op::add, a, b); }
Expr mul(const Expr& a, const Expr& b) { return kiv::rt::binary(Op::mul, a, b); }
// Both operands are the same node, so the reverse sweep contributes to it twice and the adding
// branch of accumulate is exercised.
Expr sq(const Expr& a) { return mul(a, a); }
Expr un(Op op, const Expr& a) { return kiv::rt::unary(op, a); }

// The arena is passed explicitly because an expression made of literals only, as in no_symbols,
// carries none of its own.
void output(Built& b, const Expr& e) { b.outputs.push_back(kiv::rt::node_in(b.arena, e)); }

struct PlanCase {
    const char* name;
    // Run several times per case, each time on a fresh Built, so it must make the same calls in
    // the same order every time.
    Build build;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

const PlanCase plan_cases[] = {
    {"diagonal",
     [](Built& b) {
         auto x = symbols(b.arena, 12);
         Expr f = L(0.0);
         for (auto& xi : x) f = add(f, un(Op::exp, xi));
         output(b, f);
     }},
    {"chained_rosenbrock",
     [](Built& b) {
         auto x = symbols(b.arena, 20);
         Expr f = L(0.0);
         // Each term couples x[i] with x[i + 1] only, so the Hessian is tridiagonal.
         for (std::size_t i = 0; i + 1 < x.size(); ++i)
             f = add(f, add(mul(L(100.0), sq(kiv::rt::sub(x[i + 1], sq(x[i])))), sq(kiv::rt::sub(L(1.0), x[i]))));
         output(b, f);
     }},
    {"banded_quartic",
     [](Built& b) {
         auto x = symbols(b.arena, 15);
         Expr f = L(0.0);
         // Each term is the fourth power of a sum of three neighbours, so symbols up to two apart
         // are coupled and the Hessian has five diagonals.
         for (std::size_t i = 0; i + 2 < x.size(); ++i) f = add(f, sq(sq(add(add(x[i], x[i + 1]), x[i + 2]))));
         output(b, f);
     }},
    {"arrow",
     [](Built& b) {
         auto x = symbols(b.arena, 10);
         Expr f = L(0.0);
         // x[0] meets every other symbol, which fills the first row and column next to the
         // diagonal. The element (0,0) stays empty, since x[0] appears only linearly.
         for (std::size_t i = 1; i < x.size(); ++i) f = add(f, add(mul(x[0], x[i]), sq(x[i])));
         output(b, f);
     }},
    {"dense",
     [](Built& b) {
         auto x = symbols(b.arena, 8);
         Expr s = L(0.0);
         for (auto& xi : x) s = add(s, xi);
         output(b, un(Op::exp, un(Op::sin, s)));
     }},
    {"quotient_select_pow",
     [](Built& b) {
         auto x = symbols(b.arena, 5);
         output(b, add(kiv::rt::binary(Op::div, x[0], add(x[1], x[2])),
                       kiv::rt::select(kiv::rt::binary(Op::lt, x[3], L(0.0)), kiv::rt::binary(Op::pow, x[3], x[4]),
                                       mul(x[2], L(3.0)))));
     }},
    {"several_outputs_and_constants",
     [](Built& b) {
         auto x = symbols(b.arena, 6);
         output(b, mul(x[0], x[1]));
         output(b, L(2.0));
         output(b, x[5]);
         output(b, un(Op::cos, add(x[2], mul(x[3], x[4]))));
     }},
    {"no_symbols", [](Built& b) { output(b, add(L(1.0), L(2.0))); }},
};

class SparsePlans : public testing::TestWithParam<PlanCase> {};

// Compares the constants by their bits, so 0.0 and -0.0 differ and a NaN equals itself. The sizes
// are asserted first, which keeps the index into b in range.
void expect_same_arena(const Arena& a, const Arena& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        const Node &x = a.nodes[i], &y = b.nodes[i];
        ASSERT_TRUE(x.op == y.op && x.a == y.a && x.b == y.b && x.c == y.c && x.slot == y.slot &&
                    std::bit_cast<std::uint64_t>(x.value) == std::bit_cast<std::uint64_t>(y.value))
            << "node " << i;
    }
}

void expect_same_plan(const d::HessianPlan& x, const d::HessianPlan& y) {
    EXPECT_EQ(x.value, y.value);
    EXPECT_EQ(x.partial, y.partial);
    EXPECT_EQ(x.compressed, y.compressed);
    EXPECT_EQ(x.coloring.color, y.coloring.color);
    EXPECT_EQ(x.coloring.scatter, y.coloring.scatter);
    EXPECT_EQ(x.coloring.cell, y.coloring.cell);
    EXPECT_EQ(x.zero, y.zero);
}

TEST_P(SparsePlans, SameNodesAndPlansAsTheDenseConstruction) {
    Built sparse, dense;
    GetParam().build(sparse);
    GetParam().build(dense);
    // The order of an equation's first builds: the Jacobian, then every Hessian plan.
    const auto js = d::jacobian_pattern(sparse.arena, sparse.outputs);
    // From here on each step is done on both arenas in the same order. Node numbers depend on what
    // was built before, so swapping two steps on one side only would make the comparisons fail.
    const auto jd = dense_jacobian(dense.arena, dense.outputs);
    EXPECT_EQ(js, jd);
    for (std::size_t o = 0; o < sparse.outputs.size(); ++o) {
        // The two arguments may be evaluated in either order, which does no harm because each one
        // changes only its own arena.
        expect_same_plan(d::hessian_plan(sparse.arena, sparse.outputs[o]), dense_plan(dense.arena, dense.outputs[o]));
    }
    const auto hs = d::hvp_record(sparse.arena, sparse.outputs[0]);
    const auto hd_partial = dense_gradient(dense.arena, dense.outputs[0]);
    // The gradient of the dot product of the gradient with a seed vector is the Hessian times that
    // seed, so a second dense sweep serves as the reference for the product.
    const auto hd = dense_gradient(dense.arena, kiv::rt::node_in(dense.arena, d::seed_dot(dense.arena, hd_partial)));
    EXPECT_EQ(hs.partial, hd_partial);
    EXPECT_EQ(hs.product, hd);
    expect_same_arena(sparse.arena, dense.arena);
}

// Whichever plan comes second takes the gradients the first one swept: the
// same plan, and the arena grows exactly as when it sweeps again.
TEST_P(SparsePlans, SecondPlanTakesTheFirstOnesGradients) {
    for (const bool jacobian_first : {true, false}) {
        SCOPED_TRACE(jacobian_first ? "Jacobian first" : "Hessian plans first");
        Built swept, taken;
        GetParam().build(swept);
        GetParam().build(taken);
        d::JacobianPattern js, jt;
        std::vector<d::HessianPlan> ps, pt;
        auto plans = [](Built& b, auto&& one) {
            std::vector<d::HessianPlan> out;
            for (std::size_t o = 0; o < b.outputs.size(); ++o) out.push_back(one(o));
            return out;
        };
        if (jacobian_first) {
            js = d::jacobian_pattern(swept.arena, swept.outputs);
            jt = d::jacobian_pattern(taken.arena, taken.outputs);
            ps = plans(swept, [&](std::size_t o) { return d::hessian_plan(swept.arena, swept.outputs[o]); });
            // A row of jt lists only the partials that are not the zero node, while a plan has one
            // partial per symbol. expect_same_plan compares the full vectors, so the gaps must
            // come back as the zero node.
            pt = plans(taken, [&](std::size_t o) { return d::hessian_plan_of_row(taken.arena, jt, o); });
        } else {
            // Both sides build their plans the same way here. They part only at the Jacobian,
            // which one side sweeps for and the other takes from pt.
            ps = plans(swept, [&](std::size_t o) { return d::hessian_plan(swept.arena, swept.outputs[o]); });
            pt = plans(taken, [&](std::size_t o) { return d::hessian_plan(taken.arena, taken.outputs[o]); });
            js = d::jacobian_pattern(swept.arena, swept.outputs);
            jt = d::jacobian_pattern_of_plans(taken.arena, pt);
        }
        EXPECT_EQ(js, jt);
        ASSERT_EQ(ps.size(), pt.size());
        for (std::size_t o = 0; o < ps.size(); ++o) expect_same_plan(ps[o], pt[o]);
        expect_same_arena(swept.arena, taken.arena);
    }
}

INSTANTIATE_TEST_SUITE_P(Derive, SparsePlans, testing::ValuesIn(plan_cases),
                         [](const testing::TestParamInfo<PlanCase>& i) { return std::string(i.param.name); });

// A program's graph against the arena it was cut from: every node and its
// operands under the same index, the nodes the outputs need, and the steps with
// and without contraction, for the Hessian program of each structure.
TEST_P(SparsePlans, ProgramGraphIsTheArenaItWasCutFrom) {
    Built b;
    GetParam().build(b);
    const auto jp = d::jacobian_pattern(b.arena, b.outputs);
    const auto plan = d::hessian_plan(b.arena, b.outputs[0]);
    const Arena& arena = b.arena;
    for (bool contract : {false, true}) {
        const auto g = kiv::rt::make_graph(arena, {b.outputs, jp.partial, plan.compressed}, {}, contract);
        // The snapshot keeps the whole arena, dead nodes included, so an index means the same node
        // in both. What the outputs need is told apart by live.
        ASSERT_EQ(g->nodes.size(), arena.size());
        ASSERT_EQ(boost::num_vertices(g->operands), arena.size());
        std::uint64_t edges = 0;
        for (NodeId i = 0; i < arena.size(); ++i) {
            const Node& n = arena.nodes[i];
            const auto ops = kiv::rt::operands(n);
            edges += ops.count;
            // Unused operand places are padded with kNoNode, so a unary node is expected as its
            // operand followed by two kNoNode.
            std::array<NodeId, 3> expected{kNoNode, kNoNode, kNoNode};
            for (std::uint64_t k = 0; k < ops.count; ++k) expected[k] = ops.id[k];
            ASSERT_EQ(g->operands_of(i), expected) << "node " << i;
            ASSERT_TRUE(g->nodes[i].op == n.op && g->nodes[i].slot == n.slot &&
                        std::bit_cast<std::uint64_t>(g->nodes[i].value) == std::bit_cast<std::uint64_t>(n.value))
                << "node " << i;
        }
        // Edges are counted per operand place, so a node that reads the same operand twice, as a
        // square does, has two edges.
        EXPECT_EQ(boost::num_edges(g->operands), edges);
        EXPECT_EQ(g->live, kiv::rt::reachable(arena, g->outputs, arena.size()));

        // Every step reads registers written before it, a fused step exactly
        // the form its node has, and each output's register holds that node.
        ASSERT_EQ(g->steps.size(), g->instructions.size());
        // Maps a node to the step that computes it, which is also its register. Nodes without an
        // instruction keep kNoNode.
        std::vector<std::uint32_t> reg(arena.size(), kNoNode);
        for (std::uint32_t r = 0; r < g->instructions.size(); ++r) {
            const auto& ins = g->instructions[r];
            ASSERT_TRUE(g->live[ins.node]);
            ASSERT_TRUE(r == 0 || ins.node > g->instructions[r - 1].node);
            d::Instruction f;
            // The form is worked out again from the arena. Without contraction the call is
            // skipped, and each instruction must then have kNoNode in a.
            const bool fused = contract && kiv::rt::fused_form(arena, ins.node, f);
            EXPECT_EQ(ins.a != kNoNode, fused) << "node " << ins.node;
            if (fused) {
                EXPECT_TRUE(ins.a == f.a && ins.b == f.b && ins.c == f.c && ins.negate == f.negate);
            }
            for (std::uint32_t operand : d::operands(g->steps[r])) ASSERT_LT(operand, r);
            reg[ins.node] = r;
        }
        if (!contract) {
            EXPECT_EQ(g->instructions.size(), g->order.size());
        }
        ASSERT_EQ(g->output_registers.size(), g->outputs.size());
        // An output whose node had no instruction of its own would still map to kNoNode here, so
        // contraction must not swallow a node that is an output.
        for (std::size_t o = 0; o < g->outputs.size(); ++o)
            EXPECT_EQ(g->output_registers[o], reg[g->outputs[o]]);
    }
}

// A program cut without its snapshot (interpreted only) gets the very snapshot
// it would have had, from the arena's nodes of then, after the arena has grown:
// what is drawn and the fingerprint stored kernels are known by stay the same.
TEST_P(SparsePlans, SnapshotTakenLaterIsTheOneOfTheCut) {
    for (bool contract : {false, true}) {
        // Built anew for each setting, because the arena is grown further down and the second
        // round must not start from the grown one.
        Built b;
        GetParam().build(b);
        const auto jp = d::jacobian_pattern(b.arena, b.outputs);
        const auto plan = d::hessian_plan(b.arena, b.outputs[0]);
        const std::array<std::vector<NodeId>, 3> blocks{b.outputs, jp.partial, plan.compressed};
        const auto full = kiv::rt::make_graph(b.arena, blocks, {}, contract);
        kiv::rt::GraphExtras bare_extras;
        bare_extras.snapshot = false;
        const auto bare = kiv::rt::make_graph(b.arena, blocks, bare_extras, contract);
        EXPECT_FALSE(bare->has_snapshot());
        EXPECT_TRUE(bare->nodes.empty() && bare->live.empty() && bare->order.empty() && bare->instructions.empty());
        ASSERT_EQ(bare->steps.size(), full->steps.size());

        // The result is dropped on purpose; only the growth of the arena matters. with_snapshot
        // must then stop at the node count of the cut, which the size check below confirms.
        d::hvp_record(b.arena, b.outputs[0]);  // the arena grows past the cut
        const auto later = kiv::rt::with_snapshot(b.arena, *bare);
        ASSERT_TRUE(later->has_snapshot());
        ASSERT_EQ(later->nodes.size(), full->nodes.size());
        for (NodeId i = 0; i < full->nodes.size(); ++i) {
            ASSERT_EQ(later->operands_of(i), full->operands_of(i)) << "node " << i;
            ASSERT_TRUE(later->nodes[i].op == full->nodes[i].op && later->nodes[i].slot == full->nodes[i].slot &&
                        std::bit_cast<std::uint64_t>(later->nodes[i].value) ==
                            std::bit_cast<std::uint64_t>(full->nodes[i].value));
        }
        EXPECT_EQ(later->live, full->live);
        EXPECT_EQ(later->order, full->order);
        ASSERT_EQ(later->instructions.size(), full->instructions.size());
        for (std::size_t k = 0; k < full->instructions.size(); ++k) {
            const auto &x = later->instructions[k], &y = full->instructions[k];
            ASSERT_TRUE(x.node == y.node && x.a == y.a && x.b == y.b && x.c == y.c && x.negate == y.negate)
                << "instruction " << k;
        }
        EXPECT_EQ(kiv::rt::fingerprint(*later), kiv::rt::fingerprint(*full));
    }
}

// The layout the dense and the sparse Hessians both read: rows ascending by
// column, each element at the entry the colouring names.
TEST(HessianLayout, ListsEveryColouredElementOnceInRowOrder) {
    // Two colours over three columns: 0 and 2 share colour 0.
    const std::uint64_t N = kiv::kNone64;
    // Slot c * 3 + k describes row k under colour c: scatter gives the column and cell the entry.
    // Slot 5 is colour 1 and row 2, so it places entry 3 at (2,1), while slot 4 is N in both lists
    // and names no element.
    const std::vector<std::uint64_t> scatter{0, 1, 2, /* colour 1 */ 1, N, 1};
    const std::vector<std::uint64_t> cell{0, 2, 4, 1, N, 3};
    const auto l = d::hessian_layout(scatter, cell, 3);
    EXPECT_EQ(l.rowptr, (std::vector<std::uint64_t>{0, 2, 3, 5}));
    EXPECT_EQ(l.col, (std::vector<std::uint32_t>{0, 1, 1, 1, 2}));
    EXPECT_EQ(l.entry, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(l.one_to_one);

    const double entries[] = {10, 11, 12, 13, 14};
    // Filled with -1 so that the zeros expected below must have been written by recover_hessian
    // and cannot be left over.
    std::vector<double> dense(9, -1.0);
    d::recover_hessian(l, entries, 1, dense.data());
    EXPECT_EQ(dense, (std::vector<double>{10, 11, 0, 0, 12, 0, 0, 13, 14}));
}

// A stored colouring may read one entry at two places: the layout says so,
// and the sparse values are gathered rather than written in place.
TEST(HessianLayout, AnEntryReadTwiceIsNotOneToOne) {
    // One colour over two columns: slot 0 names element (0,1) and slot 1 names element (1,0), and
    // both read entry 0. That single 7.0 must therefore reach both values.
    const auto l = d::hessian_layout(std::vector<std::uint64_t>{1, 0}, std::vector<std::uint64_t>{0, 0}, 2);
    EXPECT_FALSE(l.one_to_one);
    const double entries[] = {7.0};
    double values[2] = {0, 0};
    d::recover_sparse(l, entries, values);
    EXPECT_EQ(values[0], 7.0);
    EXPECT_EQ(values[1], 7.0);
}

}  // namespace
