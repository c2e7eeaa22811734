// The node arena from the inside: hash index sizes and placement, the node hash,
// symbol ordinals as names arrive, the arena rebuilt from stored names and nodes,
// the sign rule of zero constants, and what the expression combinators append or
// refuse. Python sees none of this directly.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/builder.hpp"
#include "kiv/refuse.hpp"
#include "rt/expr.hpp"

namespace {

using kiv::errc;
using kiv::rt::Arena;
using kiv::rt::ArenaPtr;
using kiv::rt::ArenaScope;
using kiv::rt::Expr;
using kiv::rt::kNoNode;
using kiv::rt::Node;
using kiv::rt::NodeId;
using kiv::rt::Op;

// Marks an index slot that holds no node. Occupied slots hold node ids, so an id can only be
// mistaken for this mark once an arena has 2^32 - 1 nodes.
constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

// Builds a node by hand, outside any arena, so a and b may be ids that name nothing. Operands an
// operation does not take stay kNoNode.
Node op_node(Op op, NodeId a, NodeId b = kNoNode, NodeId c = kNoNode) {
    Node n;
    n.op = op;
    n.a = a;
    n.b = b;
    n.c = c;
    return n;
}

// Bypasses Arena::constant, so the hash of a constant can be examined without interning it.
Node constant_node(double v) {
    Node n;
    n.op = Op::constant;
    n.value = v;
    return n;
}

// Every node sits on its own probe sequence, before any empty slot.
void expect_index_consistent(const Arena& a) {
    // A power of two is needed for size - 1 to work as a bit mask in place of a modulo. ASSERT_
    // macros return from this helper only; the calling test goes on after such a failure.
    ASSERT_TRUE(std::has_single_bit(a.index.size()));
    ASSERT_GE(a.index.size(), 64u);
    // At least half of the slots are empty, so the probe loop below always ends, either at the
    // node or at an empty slot.
    ASSERT_GE(a.index.size(), 2 * a.nodes.size());
    const std::size_t mask = a.index.size() - 1;
    // Counting the filled slots complements the probe loop. The loop shows that each id is present
    // somewhere, and the equal count shows that no id is stored twice and no stale one is left
    // behind.
    std::size_t filled = 0;
    for (std::uint32_t s : a.index) filled += s != kEmpty;
    EXPECT_EQ(filled, a.nodes.size());
    for (NodeId i = 0; i < a.nodes.size(); ++i) {
        // Linear probing from the low bits of the hash, wrapping at the end: with 64 slots, a node
        // whose home slot 63 is taken goes on to slot 0.
        std::size_t p = kiv::rt::node_hash(a.nodes[i]) & mask;
        while (a.index[p] != i) {
            ASSERT_NE(a.index[p], kEmpty) << "node " << i << " is not on its probe sequence";
            p = (p + 1) & mask;
        }
    }
}

// ---- index size ---------------------------------------------------------------

TEST(ArenaIndex, EmptyUntilTheFirstIntern) {
    // No slots are allocated for an arena that never interns. The first intern makes 64 at once
    // and hands out id 0.
    Arena a;
    EXPECT_EQ(a.index.size(), 0u);
    EXPECT_EQ(a.constant(1.0), 0u);
    EXPECT_EQ(a.index.size(), 64u);
}

// The size is decided by the node count at the start of a call. The call that starts with 31 nodes
// ends with 32 and keeps 64 slots; the next call starts with 32 and doubles the index.
TEST(ArenaIndex, GrowsWhenInternIsCalledWith32And64Nodes) {
    Arena a;
    // Each value is new, so constant i gets id i. The lookups of 5.0 and 63.0 further down rely on
    // this.
    for (int i = 0; i < 32; ++i) {
        a.constant(i);
        EXPECT_EQ(a.index.size(), 64u) << "after " << a.size() << " nodes";
    }
    ASSERT_EQ(a.size(), 32u);
    // The check runs also when the node is then found.
    EXPECT_EQ(a.constant(5.0), 5u);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.index.size(), 128u);
    expect_index_consistent(a);

    for (int i = 32; i < 64; ++i) {
        a.constant(i);
        EXPECT_EQ(a.index.size(), 128u) << "after " << a.size() << " nodes";
    }
    ASSERT_EQ(a.size(), 64u);
    EXPECT_EQ(a.constant(63.0), 63u);
    EXPECT_EQ(a.index.size(), 256u);
    expect_index_consistent(a);
}

TEST(ArenaIndex, StaysAtMostHalfFullWhileEveryNodeIsFoundAgain) {
    Arena a;
    // The fixed seed makes each run draw the same sequence, so a failure can be repeated.
    std::mt19937 rng(3);
    for (int i = 0; i < 3000; ++i) {
        // 3000 draws from 700 values repeat often, which mixes lookups that find a node with ones
        // that append.
        const NodeId k = a.constant(static_cast<double>(rng() % 700));
        if (i % 3 == 0 && a.size() > 1) a.make_node(Op::add, static_cast<NodeId>(rng() % a.size()), k);
        ASSERT_GE(a.index.size(), 2 * a.size());
    }
    expect_index_consistent(a);
    // The bound is taken before the loop. A failed lookup would append a node, and the size check
    // after the loop would then show it.
    const std::size_t before = a.size();
    for (NodeId i = 0; i < before; ++i) EXPECT_EQ(a.intern(a.nodes[i]), i);
    EXPECT_EQ(a.size(), before);
}

// Dropped once a program is cut, the index comes back whole with the next
// intern: every node is found again and new nodes take the next numbers.
TEST(ArenaIndex, ReleasedIndexIsBuiltAgainByTheNextIntern) {
    Arena a;
    for (int i = 0; i < 200; ++i) a.make_node(Op::add, a.constant(i), a.constant(i + 0.5));
    const std::size_t before = a.size();
    // The test below asks for capacity, not size, because clearing a vector may keep its memory;
    // here the memory itself has to be given back.
    a.release_index();
    EXPECT_EQ(a.index.capacity(), 0u);
    EXPECT_EQ(a.intern(a.nodes[before / 2]), before / 2);
    expect_index_consistent(a);
    for (NodeId i = 0; i < before; ++i) EXPECT_EQ(a.intern(a.nodes[i]), i);
    // Nothing built above is negative, so -1 is a new node, and its id equals the old node count.
    EXPECT_EQ(a.constant(-1.0), before);
}

// ---- hash -----------------------------------------------------------------------

TEST(ArenaHash, PinnedValues) {
    // Values of the published mixing formula; a stored index depends on them.
    Node var0;
    var0.op = Op::var;
    Node var3 = var0;
    // The slot is the only difference between var0 and var3, and their pinned hashes differ.
    // Changing a var's ordinal therefore changes its hash as well.
    var3.slot = 3;
    Node seed2;
    seed2.op = Op::seed;
    seed2.slot = 2;
    EXPECT_EQ(kiv::rt::node_hash(constant_node(1.0)), 0xc799ceb5581bd48bull);
    EXPECT_EQ(kiv::rt::node_hash(constant_node(0.0)), 0xd469ceb551e3d48bull);
    // Differs from the hash of +0 in bits 63 and 30 only. The low 30 bits are equal, which gives
    // both zeros the same home slot in the test of zeros below.
    EXPECT_EQ(kiv::rt::node_hash(constant_node(-0.0)), 0x5469ceb511e3d48bull);
    EXPECT_EQ(kiv::rt::node_hash(var0), 0xb85b261c909c09deull);
    EXPECT_EQ(kiv::rt::node_hash(var3), 0xb4f395543524907bull);
    EXPECT_EQ(kiv::rt::node_hash(seed2), 0x5822322327ade055ull);
    EXPECT_EQ(kiv::rt::node_hash(op_node(Op::add, 0, 1)), 0x5a20d532ef4c8331ull);
    EXPECT_EQ(kiv::rt::node_hash(op_node(Op::select, 2, 0, 1)), 0x60406e6161e0c692ull);
}

// A field outside the key must not reach the hash. Otherwise two nodes that count as equal could
// start probing at different slots and both be stored.
TEST(ArenaHash, KeyFieldsOnly) {
    Node add = op_node(Op::add, 0, 1);
    Node with_value = add;
    with_value.value = 42.0;  // not part of a non-constant key
    EXPECT_EQ(kiv::rt::node_hash(add), kiv::rt::node_hash(with_value));
    Node c = constant_node(2.0);
    Node c_slot = c;
    c_slot.slot = 9;  // not part of a constant key
    EXPECT_EQ(kiv::rt::node_hash(c), kiv::rt::node_hash(c_slot));
    // Operand order belongs to the key, since a / b and b / a are different values.
    EXPECT_NE(kiv::rt::node_hash(op_node(Op::div, 0, 1)), kiv::rt::node_hash(op_node(Op::div, 1, 0)));
}

// ---- constants and the sign of zero ----------------------------------------------

TEST(ArenaConstants, ZerosOfEitherSignStayApart) {
    // Both zeros share a home slot in any index below 2^30 slots, so the second
    // one always probes past the first: joining them would happen every time.
    EXPECT_EQ(kiv::rt::node_hash(constant_node(0.0)) & 0x3FFFFFFF,
              kiv::rt::node_hash(constant_node(-0.0)) & 0x3FFFFFFF);
    // Both orders are run because only the zero that arrives second has to probe past the other
    // one.
    for (bool positive_first : {true, false}) {
        Arena a;
        const double first = positive_first ? 0.0 : -0.0;
        const double second = positive_first ? -0.0 : 0.0;
        const NodeId p = a.constant(first);
        const NodeId m = a.constant(second);
        EXPECT_NE(p, m);
        // 0.0 == -0.0 holds in floating point, so comparing the values could not tell the two
        // nodes apart; the sign bit can.
        EXPECT_EQ(std::signbit(a[p].value), !positive_first);
        EXPECT_EQ(std::signbit(a[m].value), positive_first);
        EXPECT_EQ(a.constant(first), p);
        EXPECT_EQ(a.constant(second), m);
        // 1 / -0 keeps its sign.
        const NodeId one = a.constant(1.0);
        // Two constant operands are folded into a constant node. If -0.0 had been joined to +0.0,
        // the quotient would be +infinity.
        const NodeId q = a.make_node(Op::div, one, a.constant(-0.0));
        EXPECT_EQ(a[q].op, Op::constant);
        EXPECT_EQ(a[q].value, -std::numeric_limits<double>::infinity());
    }
}

// NaN compares unequal to itself, so each request appends a node. The two NaNs take ids 0 and 1,
// the shared 1.5 takes id 2, and the size is 3.
TEST(ArenaConstants, NaNsAreNeverShared) {
    Arena a;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const NodeId n1 = a.constant(nan);
    const NodeId n2 = a.constant(nan);
    EXPECT_NE(n1, n2);
    EXPECT_EQ(a.constant(1.5), a.constant(1.5));
    EXPECT_EQ(a.size(), 3u);
}

TEST(ArenaConstants, RulesThatMakeZeroMakePositiveZero) {
    Arena a;
    const NodeId x = a.symbol("x");
    const NodeId mz = a.constant(-0.0);
    // The product or quotient would take its sign from x, which is unknown here, so the rules
    // settle on +0. They must also not hand back the operand mz, which is a zero of the wrong
    // sign.
    for (NodeId r : {a.make_node(Op::mul, x, mz), a.make_node(Op::mul, mz, x), a.make_node(Op::div, mz, x)}) {
        EXPECT_EQ(a[r].op, Op::constant);
        EXPECT_EQ(a[r].value, 0.0);
        EXPECT_FALSE(std::signbit(a[r].value));
        EXPECT_NE(r, mz);
    }
    // -0 counts as 0 in the rule conditions: x + -0 and x ^ -0.
    EXPECT_EQ(a.make_node(Op::add, x, mz), x);
    // The pow rule gives the constant 1 without knowing x, because an exponent of -0 passes its
    // test for zero.
    EXPECT_EQ(a[a.make_node(Op::pow, x, mz)].value, 1.0);
}

// ---- symbols ------------------------------------------------------------------------

TEST(ArenaSymbols, LaterNameThatSortsFirstRenumbers) {
    Arena a;
    const NodeId y = a.symbol("y");
    EXPECT_EQ(a[y].slot, 0u);
    const NodeId x = a.symbol("x");
    a.settle();
    EXPECT_EQ(a[x].slot, 0u);
    EXPECT_EQ(a[y].slot, 1u);
    const std::size_t n = a.size();
    EXPECT_EQ(a.symbol("x"), x);
    EXPECT_EQ(a.symbol("y"), y);
    EXPECT_EQ(a.size(), n);
    EXPECT_EQ(a.names, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(a.symbols, (std::vector<NodeId>{x, y}));
}

TEST(ArenaSymbols, ByteOrder) {
    Arena a;
    for (const char* s : {"a", "x1", "\xc3\xa9", "B", "x", "", "_", "A"}) a.symbol(s);
    a.settle();
    EXPECT_EQ(a.names, (std::vector<std::string>{"", "A", "B", "_", "a", "x", "x1", "\xc3\xa9"}));
    // A name with an embedded NUL is its own name.
    const NodeId z = a.symbol(std::string_view("x\0y", 3));
    EXPECT_NE(z, a.symbol("x"));
    a.seal();
    EXPECT_EQ(a[z].slot, 6u);
}

// Settling after every name is the insertion the ordinals are defined by; settling
// once at the end (or at random moments) must give the same nodes, node for node,
// the same node from every call, and the same lists.
TEST(ArenaSymbols, SettlingLateGivesWhatSettlingAtOnceGives) {
    std::mt19937 rng(11);
    for (int round = 0; round < 20; ++round) {
        Arena eager, late;
        for (int i = 0; i < 300; ++i) {
            std::string name = "s";
            name += std::to_string(rng() % (round < 10 ? 40 : 1000));
            const NodeId e = eager.symbol(name);
            eager.settle();
            ASSERT_EQ(late.symbol(name), e);
            // Other nodes in between: operations on symbols, constants.
            ASSERT_EQ(late.make_node(Op::sin, late.symbol(name)), eager.make_node(Op::sin, e));
            const double c = static_cast<double>(rng() % 7);
            ASSERT_EQ(late.constant(c), eager.constant(c));
            if (rng() % 50 == 0) late.settle();
            for (std::size_t k = 0; k < eager.names.size(); ++k) {
                ASSERT_EQ(eager[eager.symbols[k]].slot, k);
                if (k > 0) {
                    ASSERT_LT(eager.names[k - 1], eager.names[k]);
                }
            }
        }
        late.seal();
        EXPECT_EQ(late.names, eager.names);
        EXPECT_EQ(late.symbols, eager.symbols);
        ASSERT_EQ(late.size(), eager.size());
        for (NodeId i = 0; i < late.size(); ++i) {
            const Node& p = late[i];
            const Node& q = eager[i];
            ASSERT_TRUE(p.op == q.op && p.a == q.a && p.b == q.b && p.c == q.c && p.slot == q.slot) << i;
        }
        // A var with a given ordinal is found only under its current slot after a rebuild.
        Arena copy(late.names, late.nodes);
        for (std::size_t k = 0; k < late.names.size(); ++k) {
            Node v;
            v.op = Op::var;
            v.slot = static_cast<std::uint32_t>(k);
            EXPECT_EQ(copy.intern(v), late.symbols[k]);
        }
    }
}

TEST(ArenaSymbols, NamesAsideAreFoundAndSealedWithTheRest) {
    Arena a;
    const NodeId z = a.symbol("z");
    const NodeId b = a.symbol("b");  // aside: it sorts before z
    const NodeId c = a.symbol("c");  // aside too, although it sorts after b
    EXPECT_EQ(a.symbol("b"), b);
    EXPECT_EQ(a.symbol("z"), z);
    const std::size_t n = a.size();
    a.seal();
    EXPECT_EQ(a.size(), n);
    EXPECT_EQ(a.names, (std::vector<std::string>{"b", "c", "z"}));
    EXPECT_EQ(a.symbols, (std::vector<NodeId>{b, c, z}));
    EXPECT_EQ(a.symbol("c"), c);
    EXPECT_EQ(a.symbol("a"), kNoNode);
}

// Sealing fixes the set of symbols and with it their ordinals. A new name, even the empty one,
// yields kNoNode and changes nothing, while known names are still found.
TEST(ArenaSymbols, SealedArenaNamesNoNewSymbol) {
    Arena a;
    const NodeId x = a.symbol("x");
    a.seal();
    const std::size_t n = a.size();
    EXPECT_EQ(a.symbol("y"), kNoNode);
    EXPECT_EQ(a.symbol(""), kNoNode);
    EXPECT_EQ(a.size(), n);
    EXPECT_EQ(a.names, std::vector<std::string>{"x"});
    EXPECT_EQ(a.symbol("x"), x);
    // Everything else still grows.
    EXPECT_NE(a.make_node(Op::sin, x), kNoNode);
    // Both calls return one shared node, so together with the sine the arena has grown by two.
    EXPECT_EQ(a.seed(0), a.seed(0));
    EXPECT_EQ(a.size(), n + 2);
}

// ---- the arena rebuilt from stored names and nodes -----------------------------------

TEST(ArenaRebuilt, KeepsNodesSealsAndSizesTheIndex) {
    struct Case {
        std::size_t nodes;
        std::size_t index;
    };
    for (Case c : {Case{0, 64}, Case{1, 64}, Case{31, 64}, Case{32, 128}, Case{63, 128}, Case{64, 256}}) {
        Arena a;
        for (std::size_t i = 0; a.size() < c.nodes; ++i) {
            if (i % 4 == 0) {
                std::string name = "v";
                name += std::to_string(1000 - i);
                a.symbol(name);  // descending names: each one renumbers the others
            } else {
                a.constant(static_cast<double>(i));
            }
        }
        a.settle();
        ASSERT_EQ(a.size(), c.nodes);
        Arena b(a.names, a.nodes);
        EXPECT_TRUE(b.sealed());
        EXPECT_EQ(b.index.size(), c.index) << c.nodes << " nodes";
        EXPECT_EQ(b.names, a.names);
        EXPECT_EQ(b.symbols, a.symbols);
        ASSERT_EQ(b.size(), a.size());
        for (NodeId i = 0; i < b.size(); ++i) {
            EXPECT_EQ(b[i].op, a[i].op);
            EXPECT_EQ(b[i].slot, a[i].slot);
        }
        expect_index_consistent(b);
        for (NodeId i = 0; i < b.size(); ++i) EXPECT_EQ(b.intern(b.nodes[i]), i);
        EXPECT_EQ(b.index.size(), c.index) << "finding stored nodes must not grow the index";
        EXPECT_EQ(b.symbol("new"), kNoNode);
        for (std::size_t k = 0; k < a.names.size(); ++k) EXPECT_EQ(b.symbol(a.names[k]), a.symbols[k]);
    }
}

// ---- the current arena ---------------------------------------------------------------

TEST(ArenaScopeTest, NestsRestoresAndIsPerThread) {
    EXPECT_EQ(kiv::rt::current_arena(), nullptr);
    auto outer = std::make_shared<Arena>();
    auto inner = std::make_shared<Arena>();
    {
        ArenaScope s1(outer);
        EXPECT_EQ(kiv::rt::current_arena(), outer);
        try {
            ArenaScope s2(inner);
            EXPECT_EQ(kiv::rt::current_arena(), inner);
            // Starts as a non-null pointer, so finding null after the join proves that the thread
            // ran and saw no arena of its own.
            ArenaPtr seen = outer;
            std::thread([&] { seen = kiv::rt::current_arena(); }).join();
            EXPECT_EQ(seen, nullptr);
            // Leaves s2 through stack unwinding, so its destructor has to restore the outer arena
            // on this path too.
            throw std::runtime_error("leave");
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(kiv::rt::current_arena(), outer);
    }
    EXPECT_EQ(kiv::rt::current_arena(), nullptr);
}

// ---- expression combinators ------------------------------------------------------------

TEST(ArenaExpr, FailedOperandsDecideInOrder) {
    Arena a;
    const Expr x = Expr::graph(&a, a.symbol("x"));
    // The two failures carry different codes, so each result tells which operand decided it: the
    // first failed one from the left, even when a graph or literal operand comes before it.
    const Expr f1 = Expr::failed(errc::sealed_arena);
    const Expr f2 = Expr::failed(errc::no_graph);
    const std::size_t n = a.size();
    EXPECT_EQ(kiv::rt::unary(Op::sin, f1).error, errc::sealed_arena);
    EXPECT_EQ(kiv::rt::binary(Op::add, f1, f2).error, errc::sealed_arena);
    EXPECT_EQ(kiv::rt::binary(Op::add, x, f2).error, errc::no_graph);
    EXPECT_EQ(kiv::rt::binary(Op::mul, Expr::lit(2.0), f1).error, errc::sealed_arena);
    EXPECT_EQ(kiv::rt::select(x, f2, f1).error, errc::no_graph);
    EXPECT_EQ(kiv::rt::select(f1, f2, x).error, errc::sealed_arena);
    const Expr r = kiv::rt::select(x, x, f2);
    EXPECT_TRUE(r.is_failed() && !r.is_graph() && r.node == kNoNode);
    EXPECT_EQ(a.size(), n);  // nothing appended for a failed result
}

TEST(ArenaExpr, LiteralsEnterTheArenaInOperandOrder) {
    Arena a;
    const Expr x = Expr::graph(&a, a.symbol("x"));  // 0
    const Expr s = kiv::rt::select(x, Expr::lit(1.0), Expr::lit(2.0));
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[1].value, 2.0);  // if-false first
    EXPECT_EQ(a[2].value, 1.0);  // then if-true
    EXPECT_EQ(s.node, 3u);
    // Field a is the condition, b the value if true and c the value if false. The ids 0, 2, 1 show
    // that the order of appending does not change the operand positions.
    EXPECT_EQ(a[3].a, 0u);
    EXPECT_EQ(a[3].b, 2u);
    EXPECT_EQ(a[3].c, 1u);
    const Expr d = kiv::rt::binary(Op::div, Expr::lit(7.0), x);
    EXPECT_EQ(a[4].value, 7.0);
    EXPECT_EQ(d.node, 5u);
    EXPECT_EQ(a[5].a, 4u);
    EXPECT_EQ(a[5].b, 0u);
}

TEST(ArenaExpr, LiteralsStayOutOfTheArena) {
    // With literals only, no arena is needed and the result is computed at once. Of the two zeros,
    // max has to give the positive one, which the sign check confirms.
    const Expr e = kiv::rt::binary(Op::max, Expr::lit(-0.0), Expr::lit(0.0));
    EXPECT_TRUE(e.is_literal());
    EXPECT_EQ(e.literal, 0.0);
    EXPECT_FALSE(std::signbit(e.literal));
    // A NaN condition counts as true, since it is not equal to zero, so the first branch is taken.
    const Expr s = kiv::rt::select(Expr::lit(std::nan("")), Expr::lit(1.0), Expr::lit(2.0));
    EXPECT_TRUE(s.is_literal());
    EXPECT_EQ(s.literal, 1.0);
}

TEST(ArenaExpr, TwoArenasAreRefused) {
    Arena a, b;
    const Expr x = Expr::graph(&a, a.symbol("x"));
    const Expr y = Expr::graph(&b, b.symbol("y"));
    const std::size_t na = a.size(), nb = b.size();
    // Turns a thrown error into its code. short_point stands for "did not throw", which works
    // because no expectation below asks for that code.
    auto code_of = [](auto&& f) -> errc {
        try {
            f();
        } catch (const kiv::py::PyError& e) {
            return e.code;
        }
        return errc::short_point;  // nothing thrown
    };
    EXPECT_EQ(code_of([&] { kiv::rt::binary(Op::add, x, y); }), errc::no_graph);
    // The inner product already mixes the arenas and throws, so the outer sum is never built.
    EXPECT_EQ(code_of([&] { kiv::rt::binary(Op::add, Expr::lit(1.0), kiv::rt::binary(Op::mul, y, x)); }),
              errc::no_graph);
    EXPECT_EQ(code_of([&] { kiv::rt::select(x, Expr::lit(1.0), y); }), errc::no_graph);
    // The literal condition would select y alone, yet the unused x from the other arena is still
    // refused.
    EXPECT_EQ(code_of([&] { kiv::rt::select(Expr::lit(1.0), y, x); }), errc::no_graph);
    // Refused before anything is appended to either arena.
    EXPECT_EQ(a.size(), na);
    EXPECT_EQ(b.size(), nb);
}

}  // namespace
