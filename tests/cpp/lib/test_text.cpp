// The text grammar: what it accepts and builds, what it refuses, and that no
// input can crash it or exhaust the stack.
#include <gtest/gtest.h>
#include <pthread.h>

#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <expected>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/lib/text.hpp"
#include "kiv/ops.hpp"

namespace {

using kiv::errc;
using kiv::rt::Op;
using kiv::rt::text::parse;
using kiv::rt::text::Parsed;
using kiv::rt::text::ParsedNode;

// Marks an operand slot that an entry does not use. It has to match what the parser stores:
// violation() demands it in slots at or beyond the arity, and show() stops printing arguments by
// comparing b and c with it.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// Gives NaN for a failed conversion, an out-of-range value and leftover characters alike, so a
// single isfinite test in violation() covers them.
double read_literal(const std::string& text) {
    double v = 0.0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops quietly at the first character it cannot use: on "1e" it reads 1 and leaves
    // the "e", so the end pointer has to be checked as well as the error code.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nan("");
    return v;
}

// Everything the module relies on when it turns entries into nodes; returns a
// description of the first violation, empty when the result is well formed.
std::string violation(const Parsed& p) {
    if (p.nodes.empty()) return "no entries";
    if (p.root >= p.nodes.size()) return "root out of range";
    std::set<std::string> seen;
    for (const auto& n : p.names) {
        // Leaves refer to a variable by its index in names, so a repeated name would split one
        // variable into two.
        if (!seen.insert(n).second) return "name listed twice: " + n;
        // The cast matters because char may be signed: isdigit and isalnum are undefined for
        // negative values other than EOF, which a byte such as 0xff could become.
        if (n.empty() || std::isdigit(static_cast<unsigned char>(n[0]))) return "bad name: " + n;
        for (char c : n)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return "bad name: " + n;
    }
    for (const auto& l : p.literals) {
        // A sign belongs to an operator entry, not to the literal: "-2" must arrive as neg applied
        // to the literal 2.
        if (l.empty() || l[0] == '-' || l[0] == '+') return "signed literal: " + l;
        if (!std::isfinite(read_literal(l))) return "literal does not read as a finite double: " + l;
    }
    for (std::size_t i = 0; i < p.nodes.size(); ++i) {
        const ParsedNode& n = p.nodes[i];
        if (n.leaf == 1 && n.index >= p.names.size()) return "name index out of range";
        if (n.leaf == 2 && n.index >= p.literals.size()) return "literal index out of range";
        if (n.leaf > 2) return "unknown leaf kind";
        // Leaf kind 1 is a name and 2 a literal; their op and operand fields are not examined.
        // Kind 0 is an operation and goes through the checks below.
        if (n.leaf != 0) continue;
        // Has to come before the op_table lookup, which would otherwise read past the table.
        if (n.op >= kiv::rt::op_count) return "op out of range";
        const auto r = kiv::rt::op_table[n.op].arity;
        if (r == 0) return "operation entry with arity 0";
        const std::uint32_t operands[3] = {n.a, n.b, n.c};
        for (std::uint64_t k = 0; k < 3; ++k) {
            // Operands strictly below their entry let evaluate() work in one forward pass and
            // guarantee that walks down the operands end. With x at 0, y at 1 and neg(y) at 2, an
            // add at 3 may use 0 and 2 but not 3. A missing operand fails here too, since kNone is
            // larger than the index of the entry.
            if (k < r && operands[k] >= i) return "operand not earlier: entry " + std::to_string(i);
            if (k >= r && operands[k] != kNone) return "unused operand slot set";
        }
    }
    return {};
}

// Fully bracketed rendering of the root, e.g. "add(x,neg(y))".
std::string show(const Parsed& p) {
    // A std::function because the lambda calls itself. It uses one stack frame per level, so the
    // tests with a million levels measure the result with depth() or a loop instead, unless the
    // text collapses to a single leaf.
    std::function<std::string(std::uint32_t)> go = [&](std::uint32_t i) -> std::string {
        const ParsedNode& n = p.nodes[i];
        if (n.leaf == 1) return p.names[n.index];
        if (n.leaf == 2) return p.literals[n.index];
        std::string s(kiv::rt::op_table[n.op].name);
        s += '(' + go(n.a);
        // The argument count comes from the slots, not the arity, so an operand missing by mistake
        // shows up as a shorter call in the output.
        if (n.b != kNone) s += ',' + go(n.b);
        if (n.c != kNone) s += ',' + go(n.c);
        return s + ')';
    };
    return go(p.root);
}

// Evaluates entries in order, as the interpreter would the nodes they become.
double evaluate(const Parsed& p, const std::map<std::string, double>& at) {
    // One value per entry, filled in index order; each operand is ready when needed because
    // violation() requires it to be earlier. For select both branches are therefore computed
    // before one is picked.
    std::vector<double> v(p.nodes.size());
    for (std::size_t i = 0; i < p.nodes.size(); ++i) {
        const ParsedNode& n = p.nodes[i];
        // at() throws for a name absent from the map, so callers must supply each variable of the
        // text; an empty map is enough for pure numbers.
        if (n.leaf == 1) v[i] = at.at(p.names[n.index]);
        else if (n.leaf == 2) v[i] = read_literal(p.literals[n.index]);
        else if (n.op == static_cast<std::uint8_t>(Op::select))
            v[i] = kiv::rt::select_true(v[n.a]) ? v[n.b] : v[n.c];
        else if (kiv::rt::op_table[n.op].arity == 1)
            v[i] = kiv::rt::apply_unary(static_cast<Op>(n.op), v[n.a]);
        else
            v[i] = kiv::rt::apply_binary(static_cast<Op>(n.op), v[n.a], v[n.b]);
    }
    return v[p.root];
}

// Uses no_graph to mean "accepted". The tests expect other codes from the parser, so an accepted
// text cannot pass for a refused one.
errc code_of(const std::expected<Parsed, errc>& r) { return r ? errc::no_graph : r.error(); }

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a refusal the
// caller gets a default Parsed and must test nodes.empty() before using the root.
Parsed parsed_ok(std::string_view text) {
    auto r = parse(text);
    EXPECT_TRUE(r.has_value()) << "refused: " << text;
    if (!r) return {};
    EXPECT_EQ(violation(*r), "") << text;
    return *std::move(r);
}

// ---- what the text builds --------------------------------------------------------

struct Shape {
    const char* text;
    // The form show() prints, in which leaves appear as written and each operation as a call.
    const char* built;
};

class TextBuilds : public ::testing::TestWithParam<Shape> {};

TEST_P(TextBuilds, EntryStructure) {
    const auto& c = GetParam();
    const Parsed p = parsed_ok(c.text);
    // A refusal has already been reported by parsed_ok; show() would then index an empty vector.
    if (!p.nodes.empty()) {
        EXPECT_EQ(show(p), c.built) << c.text;
    }
}

// There is no entry for subtraction, greater-than or equality: x - y adds a neg, x > y swaps the
// operands of lt, and x == y multiplies both directions of le. A function name counts as a call
// when a parenthesis follows, even after a space; otherwise it is a variable, as are inf and nan.
// One trailing comma is allowed in a call.
INSTANTIATE_TEST_SUITE_P(Operators, TextBuilds, ::testing::Values(
    Shape{"x", "x"},
    Shape{"2.5", "2.5"},
    Shape{"x + y", "add(x,y)"},
    Shape{"x - y", "add(x,neg(y))"},
    Shape{"x * y", "mul(x,y)"},
    Shape{"x / y", "div(x,y)"},
    Shape{"x ** y", "pow(x,y)"},
    Shape{"x ^ y", "pow(x,y)"},
    Shape{"-x", "neg(x)"},
    Shape{"+x", "x"},
    Shape{"- -x", "neg(neg(x))"},
    Shape{"+-+x", "neg(x)"},
    Shape{"-2", "neg(2)"},
    Shape{"x < y", "lt(x,y)"},
    Shape{"x <= y", "le(x,y)"},
    Shape{"x > y", "lt(y,x)"},
    Shape{"x >= y", "le(y,x)"},
    Shape{"x == y", "mul(le(x,y),le(y,x))"},
    Shape{"x != y", "add(1,neg(mul(le(x,y),le(y,x))))"},
    Shape{"select(x < 1, y, 2)", "select(lt(x,1),y,2)"},
    Shape{"atan2(y, x)", "atan2(y,x)"},
    Shape{"max(x, 2)", "max(x,2)"},
    Shape{"sin (x)", "sin(x)"},
    Shape{"sin(x,)", "sin(x)"},
    Shape{"hypot(x, y,)", "hypot(x,y)"},
    Shape{"sin + 1", "add(sin,1)"},
    Shape{"sin(sin)", "sin(sin)"},
    Shape{"inf + nan", "add(inf,nan)"}));

// Power binds tighter than a minus on its left yet accepts a signed exponent, and that exponent
// ends before a following product: 2**-x*3 multiplies the finished power by 3. Power groups to the
// right, the other arithmetic operators to the left, and comparisons bind loosest.
INSTANTIATE_TEST_SUITE_P(Precedence, TextBuilds, ::testing::Values(
    Shape{"-x**2", "neg(pow(x,2))"},
    Shape{"-x^2", "neg(pow(x,2))"},
    Shape{"2**3**2", "pow(2,pow(3,2))"},
    Shape{"2^3**2", "pow(2,pow(3,2))"},
    Shape{"(2**3)**2", "pow(pow(2,3),2)"},
    Shape{"2**-x", "pow(2,neg(x))"},
    Shape{"2**-x**2", "pow(2,neg(pow(x,2)))"},
    Shape{"2**-x*3", "mul(pow(2,neg(x)),3)"},
    Shape{"-x*y", "mul(neg(x),y)"},
    Shape{"(-x)**2", "pow(neg(x),2)"},
    Shape{"a-b-c", "add(add(a,neg(b)),neg(c))"},
    Shape{"a-(b-c)", "add(a,neg(add(b,neg(c))))"},
    Shape{"a/b/c", "div(div(a,b),c)"},
    Shape{"a/b*c", "mul(div(a,b),c)"},
    Shape{"a+b*c", "add(a,mul(b,c))"},
    Shape{"(a+b)*c", "mul(add(a,b),c)"},
    Shape{"a*b**c", "mul(a,pow(b,c))"},
    Shape{"a+b < c*d", "lt(add(a,b),mul(c,d))"},
    Shape{"-a < b", "lt(neg(a),b)"},
    Shape{"a < -b", "lt(a,neg(b))"},
    Shape{"(a < b) < c", "lt(lt(a,b),c)"},
    Shape{"a < (b < c)", "lt(a,lt(b,c))"},
    Shape{"select(a<b, a>=b, a==b)", "select(lt(a,b),le(b,a),mul(le(a,b),le(b,a)))"},
    Shape{"max(a, b) ** 2 + -min(a, -b)", "add(pow(max(a,b),2),neg(min(a,neg(b))))"},
    Shape{"\t(x\n+\r\n1 ) ", "add(x,1)"}));

// Literals keep their spelling, so "007" and "2.e5" are not normalised. The exception is a nonzero
// number that underflows, which is replaced by "0"; "0e999999" is zero anyway and stays.
INSTANTIATE_TEST_SUITE_P(Numbers, TextBuilds, ::testing::Values(
    Shape{"2", "2"},
    Shape{".5", ".5"},
    Shape{"5.", "5."},
    Shape{"1e-3", "1e-3"},
    Shape{"2.5E+10", "2.5E+10"},
    Shape{"2.e5", "2.e5"},
    Shape{"007", "007"},
    Shape{"1e308", "1e308"},
    Shape{"4e-320", "4e-320"},    // subnormal, still reads back
    Shape{"1e-400", "0"},         // underflows: only zero reads back the same everywhere
    Shape{"0e999999", "0e999999"}));

// The text mentions y, x and 2 twice each, yet six mentions must give three leaf entries. Names
// keep the order y, x, so they are not sorted.
TEST(TextLeaves, NamesAndNumbersAreSharedInOrderOfFirstAppearance) {
    const Parsed p = parsed_ok("y * x + y * 2 + x * 2");
    EXPECT_EQ(p.names, (std::vector<std::string>{"y", "x"}));
    EXPECT_EQ(p.literals, (std::vector<std::string>{"2"}));
    int leaves = 0;
    for (const auto& n : p.nodes) leaves += n.leaf != 0;
    EXPECT_EQ(leaves, 3);
}

// Rewriting x != 1 as 1 minus an equality introduces a 1 of its own; it must share the literal of
// the two that are written.
TEST(TextLeaves, InequalityShares1WithAWritten1) {
    const Parsed p = parsed_ok("(x != 1) + 1");
    EXPECT_EQ(p.literals, (std::vector<std::string>{"1"}));
}

// Every callable name reaches the operation of its own name, with operands in
// the order written.
TEST(TextFunctions, EveryModuleFunctionEvaluatesAsItsOperation) {
    // Two different values, passed as (y, x), so that a swapped operand pair changes the result of
    // an operation that is not symmetric.
    const std::map<std::string, double> at{{"x", 0.375}, {"y", -1.25}};
    int callable = 0;
    for (std::size_t i = 0; i < kiv::rt::op_count; ++i) {
        const Op op = static_cast<Op>(i);
        if (!kiv::rt::has_module_function(op)) continue;
        ++callable;
        const std::string name(kiv::rt::op_table[i].name);
        // Anything not unary is called with two operands, so a callable operation of three
        // operands would need a case of its own here.
        const bool unary = kiv::rt::arity(op) == 1;
        const std::string text = name + (unary ? "(x)" : "(y, x)");
        SCOPED_TRACE(text);
        const Parsed p = parsed_ok(text);
        if (p.nodes.empty()) continue;
        // The name must lead straight to its operation, not to an equivalent built from several
        // entries.
        EXPECT_EQ(p.nodes[p.root].op, i);
        // The arguments come from the map so that the compiler cannot fold the
        // math library's call into its own, correctly rounded, constant.
        const double x = at.at("x"), y = at.at("y");
        const double want = unary ? kiv::rt::apply_unary(op, x) : kiv::rt::apply_binary(op, y, x);
        // Comparing bits lets a NaN result match itself and tells -0.0 from 0.0, neither of which
        // == would do.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(evaluate(p, at)), std::bit_cast<std::uint64_t>(want));
    }
    // Without an exact count the loop would pass even if it skipped each operation. The number has
    // to change when a callable operation is added or removed.
    EXPECT_EQ(callable, 29);  // 21 unary and 8 binary names
}

struct Value {
    const char* text;
    double x;
    double want;
};

class TextValues : public ::testing::TestWithParam<Value> {};

TEST_P(TextValues, Evaluates) {
    const auto& c = GetParam();
    const Parsed p = parsed_ok(c.text);
    if (!p.nodes.empty()) {
        // Exact comparison: the expected numbers are those double arithmetic gives, without a
        // tolerance.
        EXPECT_EQ(evaluate(p, {{"x", c.x}}), c.want) << c.text;
    }
}

// The values separate right from wrong grouping: 2**3**2 is 512 but would be 64 grouped to the
// left, and 10 - 4 - 3 is 3 but would be 9 grouped to the right. In the select rows, x = 1 makes
// the condition 0 and picks the third argument.
INSTANTIATE_TEST_SUITE_P(Arithmetic, TextValues, ::testing::Values(
    Value{"-x**2", 3, -9},
    Value{"2**3**2", 0, 512},
    Value{"2**-x", 1, 0.5},
    Value{"10 - 4 - 3", 0, 3},
    Value{"64 / 4 / 2", 0, 8},
    Value{"1 + 2 * 3 ** 2", 0, 19},
    Value{"x == 2", 2, 1},
    Value{"x == 2", 3, 0},
    Value{"x != 2", 3, 1},
    Value{"x != 2", 2, 0},
    Value{"x > 2", 3, 1},
    Value{"x >= 3", 3, 1},
    Value{"x < 3", 3, 0},
    Value{"x <= 3", 3, 1},
    Value{"1 + 1 < x", 2.5, 1},
    Value{"select(x - 1, 10, 20)", 1, 20},
    Value{"select(x - 1, 10, 20)", 2, 10},
    Value{"2.5E+1 * 1e-1", 0, 2.5},
    Value{".5 + 5.", 0, 5.5}));

// ---- what the text refuses -------------------------------------------------------

struct Refusal {
    // A std::string, not a char pointer, because some rows contain NUL bytes and need an explicit
    // length.
    std::string text;
    errc code;
};

class TextRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(TextRefuses, WithItsCode) {
    const auto& c = GetParam();
    const auto r = parse(c.text);
    // gtest evaluates the streamed message just when the assertion fails, which is when r holds a
    // value, so dereferencing it there is valid.
    ASSERT_FALSE(r.has_value()) << "accepted: " << c.text << " as " << show(*r);
    EXPECT_EQ(static_cast<int>(r.error()), static_cast<int>(c.code)) << c.text;
}

// Multiplication is never implied, so "2x" is refused, and comparisons do not chain without
// parentheses. Space, tab, CR and LF are blanks, but vertical tab and form feed are not. A literal
// too large for a double counts as bad syntax; 1.7976931348623159e308 lies just past the largest
// finite value.
INSTANTIATE_TEST_SUITE_P(Syntax, TextRefuses, ::testing::Values(
    Refusal{"", errc::bad_syntax},
    Refusal{" \t\r\n ", errc::bad_syntax},
    Refusal{"()", errc::bad_syntax},
    Refusal{"(x", errc::bad_syntax},
    Refusal{"x)", errc::bad_syntax},
    Refusal{"x +", errc::bad_syntax},
    Refusal{"* x", errc::bad_syntax},
    Refusal{"x y", errc::bad_syntax},
    Refusal{"2x", errc::bad_syntax},
    Refusal{"2 (x)", errc::bad_syntax},
    Refusal{"x ** ** y", errc::bad_syntax},
    Refusal{"x // y", errc::bad_syntax},
    Refusal{"x % y", errc::bad_syntax},
    Refusal{"x = y", errc::bad_syntax},
    Refusal{"!x", errc::bad_syntax},
    Refusal{"x <> y", errc::bad_syntax},
    Refusal{"a < b < c", errc::bad_syntax},
    Refusal{"a < b + 1 >= c", errc::bad_syntax},
    Refusal{"a == b == c", errc::bad_syntax},
    Refusal{"a < -b < c", errc::bad_syntax},
    Refusal{"x, y", errc::bad_syntax},
    Refusal{"(x, y)", errc::bad_syntax},
    Refusal{"max(x,,y)", errc::bad_syntax},
    Refusal{"max(,x)", errc::bad_syntax},
    Refusal{"sin(x", errc::bad_syntax},
    Refusal{"sin(x))", errc::bad_syntax},
    Refusal{"1e", errc::bad_syntax},
    Refusal{"1e+", errc::bad_syntax},
    Refusal{"1.2.3", errc::bad_syntax},
    Refusal{".", errc::bad_syntax},
    Refusal{"1_000", errc::bad_syntax},
    Refusal{"0x10", errc::bad_syntax},
    Refusal{"1e999", errc::bad_syntax},
    Refusal{"1.7976931348623159e308", errc::bad_syntax},
    Refusal{"x + 1e400", errc::bad_syntax},
    Refusal{std::string("x\0+1", 4), errc::bad_syntax},
    Refusal{std::string("x + 1\0", 6), errc::bad_syntax},
    Refusal{std::string("\0", 1), errc::bad_syntax},
    Refusal{"\xff", errc::bad_syntax},
    Refusal{"x + \xc3\xa9", errc::bad_syntax},  // valid UTF-8, but names are ASCII
    Refusal{"x \xc0\x80", errc::bad_syntax},
    Refusal{"x\v+ 1", errc::bad_syntax},
    Refusal{"x\f+ 1", errc::bad_syntax}));

// An unknown name wins over later errors: "foo(" is also unfinished, yet reports the name.
// Operations such as lt have an entry but cannot be called by name. A trailing comma adds no
// argument, so "atan2(x,)" counts one and "sin(x, y,)" two.
INSTANTIATE_TEST_SUITE_P(Functions, TextRefuses, ::testing::Values(
    Refusal{"foo(x)", errc::unknown_function},
    Refusal{"lt(x, y)", errc::unknown_function},
    Refusal{"le(x, y)", errc::unknown_function},
    Refusal{"var(x)", errc::unknown_function},
    Refusal{"constant(1)", errc::unknown_function},
    Refusal{"seed()", errc::unknown_function},
    Refusal{"Sin(x)", errc::unknown_function},
    Refusal{"x + sub(x, 1)", errc::unknown_function},
    Refusal{"foo(", errc::unknown_function},
    Refusal{"sin()", errc::wrong_argument_count},
    Refusal{"sin(x, y)", errc::wrong_argument_count},
    Refusal{"sin(x, y,)", errc::wrong_argument_count},
    Refusal{"atan2(x)", errc::wrong_argument_count},
    Refusal{"atan2(x,)", errc::wrong_argument_count},
    Refusal{"pow(x, y, z)", errc::wrong_argument_count},
    Refusal{"select(x, y)", errc::wrong_argument_count},
    Refusal{"select(x, y, z, w)", errc::wrong_argument_count},
    Refusal{"max()", errc::wrong_argument_count},
    Refusal{"exp(sin(x, y))", errc::wrong_argument_count}));

// ---- hostile inputs ----------------------------------------------------------------

// Runs the parse on a thread whose stack is far smaller than any depth below
// would need if the parser recursed per level.
std::expected<Parsed, errc> parse_on_small_stack(const std::string& text) {
    // Lives on the caller's stack, which is valid because the caller joins the thread before
    // leaving. The result starts as an error, so a thread that never ran cannot look like an
    // accepted text.
    struct Job {
        const std::string* text;
        std::expected<Parsed, errc> result = std::unexpected(errc::no_graph);
    } job{&text};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 128 KiB is 131072 bytes: for a million levels, even one byte of stack per level would not
    // fit.
    pthread_attr_setstacksize(&attr, 128 * 1024);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            j->result = parse(*j->text);
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(rc, 0);
    // Joining makes the result complete and visible before it is moved out. The handle is unset
    // when creation failed, so it must not be joined then.
    if (rc == 0) pthread_join(thread, nullptr);
    return std::move(job.result);
}

constexpr std::size_t kDeep = 1'000'000;

// Puts head before the n copies: head "x" with piece " - x" and n = 2 gives "x - x - x". Reserving
// first avoids regrowing strings of millions of characters.
std::string repeat(std::string_view piece, std::size_t n, std::string_view head = {}) {
    std::string s(head);
    s.reserve(head.size() + piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) s += piece;
    return s;
}

// The length of the chain of first operands from the root down to a leaf.
std::size_t depth(const Parsed& p) {
    std::size_t d = 0;
    // A loop, since recursion would need a frame per level. It ends because each first operand
    // lies below its entry, so callers check violation() first.
    for (std::uint32_t i = p.root; p.nodes[i].leaf == 0; i = p.nodes[i].a) ++d;
    return d;
}

TEST(TextHostile, DeepOpenParenthesesAreRefused) {
    const auto r = parse_on_small_stack(repeat("(", kDeep));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), errc::bad_syntax);
}

TEST(TextHostile, DeepBalancedNestingIsAccepted) {
    const auto r = parse_on_small_stack(repeat("(", kDeep) + "x" + repeat(")", kDeep));
    ASSERT_TRUE(r.has_value());
    // Parentheses leave no entries behind, so the recursive show() makes a single call here.
    EXPECT_EQ(show(*r), "x");
}

TEST(TextHostile, DeepCallNestingIsAccepted) {
    const auto r = parse_on_small_stack(repeat("sin(", kDeep) + "x" + repeat(")", kDeep));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(violation(*r), "");
    // Each call must give exactly one entry on the chain, so a lost or merged level would change
    // the count.
    EXPECT_EQ(depth(*r), kDeep);
}

TEST(TextHostile, DeepUnaryMinusIsAccepted) {
    const auto r = parse_on_small_stack(repeat("-", kDeep) + "x");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(violation(*r), "");
    // Pairs of minus signs are not cancelled: all million neg entries remain.
    EXPECT_EQ(depth(*r), kDeep);
    EXPECT_EQ(r->nodes[r->root].op, static_cast<std::uint8_t>(Op::neg));
}

TEST(TextHostile, DeepPowerTowerIsAcceptedRightAssociative) {
    const auto r = parse_on_small_stack(repeat("x**", kDeep) + "y");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(violation(*r), "");
    // Right-associative: the tower hangs off the second operand, x stays first.
    std::size_t d = 0;
    // depth() would stop after one step here, since the first operand of each power is the leaf x,
    // so this walk follows b.
    for (std::uint32_t i = r->root; r->nodes[i].leaf == 0; i = r->nodes[i].b) ++d;
    EXPECT_EQ(d, kDeep);
    EXPECT_EQ(r->names, (std::vector<std::string>{"x", "y"}));
}

TEST(TextHostile, DeepMixedUnfinishedNestingIsRefused) {
    // 100,000 copies nest minus, parenthesis, power and call together, then the text ends with all
    // of them open.
    const auto r = parse_on_small_stack(repeat("-(2**-max(x,", kDeep / 10));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), errc::bad_syntax);
}

TEST(TextHostile, LongChainsAreAccepted) {
    const auto r = parse_on_small_stack(repeat(" - x", kDeep, "x"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(violation(*r), "");
    EXPECT_EQ(r->names.size(), 1u);
    // Subtraction groups to the left, so the first operands run through a million adds down to the
    // first x; the neg entries hang off the second operands.
    EXPECT_EQ(depth(*r), kDeep);
}

TEST(TextHostile, HugeLiterals) {
    // Overflowing: a million digits, and a finite mantissa with a huge exponent.
    EXPECT_EQ(code_of(parse(repeat("9", kDeep))), errc::bad_syntax);
    EXPECT_EQ(code_of(parse("1e" + repeat("9", kDeep))), errc::bad_syntax);
    // 400 ones are about 1.1e399, beyond the range of a double, while the 300 ones accepted below
    // are about 1.1e299.
    EXPECT_EQ(code_of(parse("x+" + repeat("1", 400) + ".5")), errc::bad_syntax);
    // Finite, however many digits are written.
    for (const std::string& text : {repeat("1", 300), "1." + repeat("1", kDeep), "0." + repeat("0", kDeep),
                                    repeat("0", kDeep) + "1", "0." + repeat("0", kDeep) + "1",
                                    "1e-" + repeat("9", kDeep), "0e" + repeat("9", kDeep)}) {
        const auto r = parse(text);
        // The text may have a million digits, so a failure prints just its beginning.
        ASSERT_TRUE(r.has_value()) << text.substr(0, 40);
        EXPECT_EQ(violation(*r), "");
        EXPECT_TRUE(std::isfinite(evaluate(*r, {})));
    }
}

TEST(TextHostile, ManyDistinctNames) {
    std::string text = "v0";
    // A name lookup that scanned the list would need about five billion comparisons for 100,000
    // distinct names, so this also exercises the cost of finding names.
    for (int i = 1; i < 100'000; ++i) text += "+v" + std::to_string(i);
    const auto r = parse(text);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->names.size(), 100'000u);
    EXPECT_EQ(r->names.back(), "v99999");
}

// Random token soup: whatever is accepted must be well formed, and nothing
// may crash (run under the sanitizers to make that bite).
TEST(TextHostile, RandomTextsAreRefusedOrWellFormed) {
    // Some pieces are fragments that fuse with their neighbours: "1e" followed by "9" makes a
    // number, and two "*" make a power.
    static const char* const pieces[] = {
        "x", "y", "1", "2.5", ".5", "1e3", "1e", "e", "+", "-", "*", "/", "**", "^", "<", "<=", ">",
        ">=", "==", "!=", "!", "=", "(", ")", ",", " ", "sin(", "max(", "select(", "foo(", "lt(",
        "\0", "\xff", "_", "9", "."};
    // The fixed seed makes a failing text come up again on the next run with the same library.
    std::mt19937 rng(20240611);
    // Both bounds are inclusive, hence the size minus one; a length of 0 also tries the empty
    // text.
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1), len(0, 24);
    int accepted = 0;
    for (int round = 0; round < 50'000; ++round) {
        std::string text;
        for (std::size_t n = len(rng); n > 0; --n) {
            const char* p = pieces[pick(rng)];
            // The "\0" piece has length 0 as a C string, so it is appended as one byte by hand;
            // otherwise no NUL would reach the parser.
            text.append(p, *p ? std::char_traits<char>::length(p) : 1);
        }
        const auto r = parse(text);
        if (!r) {
            const auto e = r.error();
            // ASSERT stops at the first bad text instead of reporting up to 50,000 of them.
            ASSERT_TRUE(e == errc::bad_syntax || e == errc::unknown_function || e == errc::wrong_argument_count)
                << text;
            continue;
        }
        ++accepted;
        ASSERT_EQ(violation(*r), "") << text;
    }
    EXPECT_GT(accepted, 100);  // the soup does reach the accepting paths
}

}  // namespace
