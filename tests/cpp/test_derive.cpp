// Derivative construction from the inside: the Hessian sparsity pattern each
// operation contributes, the order in which the rules append their nodes,
// which nodes the reverse construction returns (the
// factors of a product themselves, no duplicates on a second build), the sparse
// Jacobian pattern, and chains of a million nodes through every traversal.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/builder.hpp"
#include "rt/derive/plans.hpp"
#include "rt/expr.hpp"

namespace {

using kiv::rt::Arena;
using kiv::rt::Expr;
using kiv::rt::NodeId;
using kiv::rt::Op;
using kiv::rt::CsrPattern;
namespace d = kiv::rt::detail;

Expr L(double v) { return Expr::lit(v); }
Expr un(Op op, const Expr& a) { return kiv::rt::unary(op, a); }
Expr bin(Op op, const Expr& a, const Expr& b) { return kiv::rt::binary(op, a, b); }

// An arena with symbols x, y, z (ordinals 0, 1, 2).
struct Xyz {
    // The three expressions hold the address of this arena, so a copied Xyz would still point into
    // the original. That is why the cases take it by reference.
    Arena arena;
    Expr x, y, z;
    Xyz() {
        x = Expr::graph(&arena, arena.symbol("x"));
        y = Expr::graph(&arena, arena.symbol("y"));
        z = Expr::graph(&arena, arena.symbol("z"));
    }
};

// Rows of '0' and '1', row j column k set when H[j][k] may be non-zero.
std::vector<std::string> rows_of(const CsrPattern& pattern) {
    // row_start has one more entry than there are rows, so it must not be empty here.
    const std::size_t n = pattern.row_start.size() - 1;
    std::vector<std::string> rows(n, std::string(n, '0'));
    // Row j owns the entries from row_start[j] up to, but not including, row_start[j + 1]. For x *
    // y the offsets 0, 1, 2, 2 and columns 1, 0 give the rows 010, 100, 000.
    for (std::size_t j = 0; j < n; ++j)
        for (auto e = pattern.row_start[j]; e < pattern.row_start[j + 1]; ++e) rows[j][pattern.cols[e]] = '1';
    return rows;
}

struct PatternCase {
    const char* name;
    // The cases are created before any test runs, so each stores a function that builds its
    // expression later, in the arena of the running test.
    std::function<Expr(const Xyz&)> f;
    std::vector<std::string> rows;  // over x, y, z
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.name; }

class DerivePattern : public testing::TestWithParam<PatternCase> {};

TEST_P(DerivePattern, MatchesWhatEachOperationContributes) {
    Xyz s;
    const Expr f = GetParam().f(s);
    // Only a graph expression has a node to hand on. A case that folded to a literal stops here.
    ASSERT_TRUE(f.is_graph());
    EXPECT_EQ(rows_of(d::hessian_pattern(s.arena, f.node)), GetParam().rows);
}

// Expected rows follow from the second derivatives. x * y has only the mixed one, while x / y also
// has one in y twice but none in x twice. Operations listed as full on the union mark each pair of
// symbols their operands depend on, even where the derivative is zero almost everywhere, as for
// max and min.
INSTANTIATE_TEST_SUITE_P(
    Derive, DerivePattern,
    testing::Values(
        PatternCase{"product_off_diagonal_only", [](const Xyz& s) { return bin(Op::mul, s.x, s.y); },
                    {"010", "100", "000"}},
        PatternCase{"square", [](const Xyz& s) { return bin(Op::mul, s.x, s.x); }, {"100", "000", "000"}},
        PatternCase{"exp_times_y_full_but_yy",
                    [](const Xyz& s) { return bin(Op::mul, un(Op::exp, s.x), s.y); }, {"110", "100", "000"}},
        PatternCase{"select_condition_and_lt_add_nothing",
                    [](const Xyz& s) {
                        // The condition only chooses a branch, so its dependence on x adds no
                        // entry. The single entry comes from x * x, as the other branch, y, is
                        // linear.
                        return kiv::rt::select(bin(Op::lt, s.x, L(0.0)), bin(Op::mul, s.x, s.x), s.y);
                    },
                    {"100", "000", "000"}},
        PatternCase{"quotient_adds_denominator_square",
                    [](const Xyz& s) { return bin(Op::div, s.x, s.y); }, {"010", "110", "000"}},
        PatternCase{"sum_is_linear", [](const Xyz& s) { return bin(Op::add, s.x, un(Op::neg, s.y)); },
                    {"000", "000", "000"}},
        PatternCase{"unary_on_a_sum", [](const Xyz& s) { return un(Op::sin, bin(Op::add, s.x, s.y)); },
                    {"110", "110", "000"}},
        PatternCase{"unary_then_product",
                    [](const Xyz& s) { return bin(Op::mul, un(Op::cos, bin(Op::add, s.x, s.y)), s.z); },
                    {"111", "111", "110"}},
        PatternCase{"pow_full_on_union", [](const Xyz& s) { return bin(Op::pow, s.x, s.z); },
                    {"101", "000", "101"}},
        PatternCase{"atan2_full_on_union", [](const Xyz& s) { return bin(Op::atan2, s.y, s.z); },
                    {"000", "011", "011"}},
        PatternCase{"hypot_full_on_union", [](const Xyz& s) { return bin(Op::hypot, s.x, s.y); },
                    {"110", "110", "000"}},
        PatternCase{"max_full_on_union", [](const Xyz& s) { return bin(Op::max, s.x, s.y); },
                    {"110", "110", "000"}},
        PatternCase{"min_full_on_union", [](const Xyz& s) { return bin(Op::min, s.x, s.y); },
                    {"110", "110", "000"}},
        PatternCase{"comparison_cuts_dependence",
                    [](const Xyz& s) { return bin(Op::mul, bin(Op::le, s.x, s.y), s.z); },
                    {"000", "000", "000"}}),
    [](const testing::TestParamInfo<PatternCase>& i) { return std::string(i.param.name); });

// The derivative rules build their nodes in the order their formulas are
// written. Each case runs a construction, then finds some of the nodes it
// appended (building them again appends nothing) and expects ascending indices.
struct OrderCase {
    const char* name;
    std::function<Expr(const Xyz&)> f;
    bool tangents;  // forward construction, else reverse
    // Rebuilds some of the expected nodes. Interning returns the existing ids, which record the
    // order in which the construction made them.
    std::function<std::vector<Expr>(Xyz&)> appended;  // in the order they must have been made
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class DeriveOrder : public testing::TestWithParam<OrderCase> {};

// Is 1 when e is zero of either sign and 0 otherwise: for e = 2 it is 0 * 1, for e = 0 it is 1 *
// 1, and for NaN both comparisons fail. The compiler may evaluate the two arguments in either
// order, which does not matter where the comparisons already exist.
Expr is_zero(const Expr& e) { return bin(Op::mul, bin(Op::le, e, L(0.0)), bin(Op::le, L(0.0), e)); }

TEST_P(DeriveOrder, NodesAppearInWrittenOrder) {
    Xyz s;
    const Expr f = GetParam().f(s);
    if (GetParam().tangents)
        d::add_tangents(s.arena, {f.node});
    else
        d::gradient_of(s.arena, f.node);
    // The size is taken before the expected nodes are rebuilt. A node the construction never made
    // would be appended now, and its high id could pass the ascending check by accident.
    const auto size = s.arena.size();
    const std::vector<Expr> nodes = GetParam().appended(s);
    ASSERT_EQ(s.arena.size(), size) << "a node expected from the construction is not there";
    // Strictly ascending, so two entries that turn out to be the same node fail too.
    for (std::size_t i = 1; i < nodes.size(); ++i) EXPECT_LT(nodes[i - 1].node, nodes[i].node) << "node " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Derive, DeriveOrder,
    testing::Values(
        OrderCase{"tangent_of_a_product", [](const Xyz& s) { return bin(Op::mul, s.x, s.y); }, true,
                  [](Xyz& s) {
                      // The tangent of x * y is y * s0 + x * s1, where s0 and s1 are the seeds of
                      // x and y. The term for the left operand is made first.
                      const Expr s0 = Expr::graph(&s.arena, s.arena.seed(0));
                      const Expr s1 = Expr::graph(&s.arena, s.arena.seed(1));
                      return std::vector<Expr>{bin(Op::mul, s.y, s0), bin(Op::mul, s.x, s1)};
                  }},
        OrderCase{"zero_tests_of_pow", [](const Xyz& s) { return bin(Op::pow, s.x, s.y); }, false,
                  [](Xyz& s) {
                      return std::vector<Expr>{bin(Op::le, s.x, L(0.0)), bin(Op::le, L(0.0), s.x),
                                               bin(Op::le, s.y, L(0.0)), bin(Op::le, L(0.0), s.y)};
                  }},
        OrderCase{"partials_of_pow",
                  [](const Xyz& s) { return un(Op::sin, bin(Op::pow, s.x, s.y)); }, false,
                  [](Xyz& s) {
                      // The sine around the power makes the incoming factor p = cos(fx). Without
                      // it the factor would be the constant 1, and products with it would not
                      // appear as nodes.
                      const Expr fx = bin(Op::pow, s.x, s.y);
                      const Expr p = un(Op::cos, fx);
                      const Expr Z = bin(Op::mul, is_zero(s.x), is_zero(s.y));
                      const Expr W = bin(Op::mul, is_zero(s.x), is_zero(fx));
                      // The exponent y - 1 of the partial in x is written as y + (-1), so it has
                      // to be rebuilt in that form to find the same node.
                      const Expr lowered = bin(Op::add, s.y, L(-1.0));
                      return std::vector<Expr>{bin(Op::mul, p, s.y), lowered, bin(Op::pow, s.x, lowered),
                                               bin(Op::add, W, Z), bin(Op::mul, p, fx), un(Op::log, s.x)};
                  }},
        OrderCase{"one_minus_square", [](const Xyz& s) { return un(Op::asin, s.x); }, false,
                  [](Xyz& s) {
                      // The derivative of asin needs 1 - x * x, which is built from the factors 1
                      // + (-x) and 1 + x; the negation therefore comes first.
                      const Expr minus_x = un(Op::neg, s.x);
                      return std::vector<Expr>{minus_x, bin(Op::add, L(1.0), minus_x), bin(Op::add, L(1.0), s.x)};
                  }},
        OrderCase{"roots_of_acosh", [](const Xyz& s) { return un(Op::acosh, s.x); }, false,
                  [](Xyz& s) {
                      // Two separate roots, of x - 1 and then x + 1, take the place of one root of
                      // x * x - 1.
                      return std::vector<Expr>{un(Op::sqrt, bin(Op::add, s.x, L(-1.0))),
                                               un(Op::sqrt, bin(Op::add, s.x, L(1.0)))};
                  }},
        OrderCase{"second_partial_of_atan2",
                  [](const Xyz& s) { return bin(Op::mul, bin(Op::atan2, s.x, s.y), s.z); }, false,
                  [](Xyz& s) {
                      // Here x is the first operand of atan2 and y the second. The partial in y is
                      // -x / (x * x + y * y), and the outer product brings in the factor z, so -z
                      // is made before x / h.
                      const Expr h = bin(Op::hypot, s.y, s.x);
                      return std::vector<Expr>{un(Op::neg, s.z), bin(Op::div, s.x, h)};
                  }}),
    [](const testing::TestParamInfo<OrderCase>& i) { return std::string(i.param.name); });

TEST(DeriveReverse, ProductPartialsAreTheFactorsThemselves) {
    Xyz s;
    const Expr f = bin(Op::mul, s.x, s.y);
    const auto g = d::gradient_of(s.arena, f.node);
    // The gradient has one entry for each symbol of the arena, in ordinal order. z does not occur
    // in f and still gets an entry, the constant 0.
    ASSERT_EQ(g.size(), 3u);
    EXPECT_EQ(g[0], s.y.node);
    EXPECT_EQ(g[1], s.x.node);
    EXPECT_TRUE(s.arena.is_constant(g[2], 0.0));
}

TEST(DeriveReverse, LiteralFactorIsTheConstantItself) {
    Xyz s;
    const Expr f = bin(Op::add, bin(Op::mul, L(3.0), s.x), s.y);
    // The factor 1 passed down through the sum must disappear: the entry for x is the constant 3
    // itself, not a product 1 * 3.
    const auto g = d::gradient_of(s.arena, f.node);
    EXPECT_TRUE(s.arena.is_constant(g[0], 3.0));
    EXPECT_TRUE(s.arena.is_constant(g[1], 1.0));
}

TEST(DeriveReverse, SecondBuildAppendsNothing) {
    Xyz s;
    const Expr f = bin(Op::mul, un(Op::sin, bin(Op::mul, s.x, s.y)), un(Op::exp, s.z));
    const auto first = d::gradient_of(s.arena, f.node);
    const auto nodes = s.arena.size();
    // Equal ids and an unchanged size show that the second build finds each node through
    // interning. Code that builds a derivative twice therefore does not grow the arena.
    EXPECT_EQ(d::gradient_of(s.arena, f.node), first);
    EXPECT_EQ(s.arena.size(), nodes);
    // Building a gradient seals the arena. A name added later could shift the ordinals by which
    // the entries are arranged.
    EXPECT_TRUE(s.arena.sealed());
}

TEST(DeriveJacobian, ConstantOutputHasAnEmptyRow) {
    Arena arena;
    const Expr x = Expr::graph(&arena, arena.symbol("x"));
    // y is used by no output but still counts as a column, hence the two columns expected below.
    arena.symbol("y");
    const std::vector<NodeId> outputs{x.node, arena.constant(3.0)};
    const auto jp = d::jacobian_pattern(arena, outputs);
    EXPECT_EQ(jp.value, outputs);
    // Row 0 holds entry 0 and row 1 starts and ends at 1, so the constant output keeps its row but
    // stores nothing in it.
    EXPECT_EQ(jp.pattern.rowptr, (std::vector<std::uint64_t>{0, 1, 1}));
    EXPECT_EQ(jp.pattern.col, (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(jp.pattern.columns, 2u);
    ASSERT_EQ(jp.partial.size(), 1u);
    EXPECT_TRUE(arena.is_constant(jp.partial[0], 1.0));
    EXPECT_TRUE(arena.is_constant(jp.zero, 0.0));
}

TEST(DeriveJacobian, ProductEntriesAreTheFactors) {
    Xyz s;
    const auto jp = d::jacobian_pattern(s.arena, {bin(Op::mul, s.x, s.y).node});
    // Entries follow the columns, so the partial in x, which is y, comes first.
    EXPECT_EQ(jp.partial, (std::vector<NodeId>{s.y.node, s.x.node}));
    EXPECT_EQ(jp.pattern.col, (std::vector<std::uint32_t>{0, 1}));
}

TEST(DeriveHessianPlan, ProductEntriesAreTheConstantOne) {
    Xyz s;
    const auto plan = d::hessian_plan(s.arena, bin(Op::mul, s.x, s.y).node);
    // Both mirrored entries are stored, although the Hessian is symmetric, and the zero diagonal
    // takes no room.
    ASSERT_EQ(plan.compressed.size(), 2u);  // H[x][y] and H[y][x]
    for (NodeId e : plan.compressed) EXPECT_TRUE(s.arena.is_constant(e, 1.0));
}

// x <- sin(x) * 0.5 + y, three operations a step, built directly in the arena.
// The Hessian plan and the HVP record are these same traversals over a bigger
// graph; the Python suite evaluates a chain like this one end to end.
TEST(DeriveDeep, MillionNodeChainThroughEveryTraversal) {
    Arena arena;
    const Expr x = Expr::graph(&arena, arena.symbol("x"));
    const Expr y = Expr::graph(&arena, arena.symbol("y"));
    Expr z = x;
    // The steps alone append 3 * 333,334 = 1,000,002 nodes; the literal 0.5 is interned once. Each
    // step reads the one before, so a traversal that recursed into operands would go about a
    // million calls deep.
    for (int i = 0; i < 333'334; ++i) z = bin(Op::add, bin(Op::mul, un(Op::sin, z), L(0.5)), y);
    ASSERT_GE(arena.size(), 1'000'000u);

    const auto g = d::gradient_of(arena, z.node);
    ASSERT_EQ(g.size(), 2u);
    EXPECT_FALSE(arena.is_constant(g[0], 0.0));
    EXPECT_FALSE(arena.is_constant(g[1], 0.0));
    // Runs on the arena that already holds the gradient's nodes, so the traversal has to cope with
    // nodes z does not depend on.
    EXPECT_EQ(d::add_tangents(arena, {z.node}).size(), 1u);
    // From the second step on, the sine is taken of a value that depends on both x and y, which
    // fills all four entries.
    EXPECT_EQ(rows_of(d::hessian_pattern(arena, z.node)), (std::vector<std::string>{"11", "11"}));
}

}  // namespace
