// Graphviz renderer: structure of the text, and validity checked by the real
// `dot` program for hostile labels in both scopes.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/lib/dot.hpp"

namespace {

using kiv::rt::DotNode;
using kiv::rt::OperandGraph;
using kiv::rt::Scope;

// One edge of the graph, from a user vertex to the vertex it reads. {2, 1, 1} says that vertex 2
// takes vertex 1 as its operand number 1, counting from 0.
struct Operand {
    std::uint64_t user, operand;
    std::uint32_t position;
};

// Operand lists must be given grouped by user, in operand order.
OperandGraph make_graph(std::uint64_t vertices, const std::vector<Operand>& ops) {
    // The two lists run in parallel: the graph constructor reads the i-th position as the property
    // of the i-th edge, so both must grow together.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
    std::vector<std::uint32_t> positions;
    for (const auto& o : ops) {
        edges.emplace_back(o.user, o.operand);
        positions.push_back(o.position);
    }
    // The tag promises that edges are already ordered by user; the constructor does not sort them.
    // The vertex count is passed separately, so make_graph(3, {}) gives three vertices without
    // edges.
    return OperandGraph(boost::edges_are_sorted, edges.begin(), edges.end(), positions.begin(),
                        vertices);
}

DotNode node(std::string label, std::string_view shape, bool live = true, bool ordered = false) {
    return DotNode{std::move(label), shape, live, ordered};
}

// A plain substring search: a short pattern such as "n4" would also match "n40", so the graphs
// checked this way stay below ten nodes.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// 0: x, 1: y, 2: x / y, 3: x + (x / y) (the output), 4: sin(x), not needed.
struct DotSmallProgram : ::testing::Test {
    OperandGraph g = make_graph(5, {{2, 0, 0}, {2, 1, 1}, {3, 0, 0}, {3, 2, 1}, {4, 0, 0}});
    // Record i describes vertex i. Only the division is ordered, and only sin is not live.
    std::vector<DotNode> nodes{node("0: x", "box"), node("1: y", "box"),
                               node("2: /", "ellipse", true, true),
                               node("3: +", "doubleoctagon"), node("4: sin", "ellipse", false)};
};

TEST_F(DotSmallProgram, ProgramScopeDrawsOnlyLiveNodes) {
    const std::string dot = kiv::rt::to_dot(g, nodes, Scope::Program);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(dot.rfind("digraph", 0), 0u);
    EXPECT_EQ(dot.substr(dot.size() - 2), "}\n");
    // The closing bracket belongs to the pattern: it fails if a needed node gets a further
    // attribute such as a style.
    EXPECT_TRUE(contains(dot, "n0 [label=\"0: x\", shape=box]"));
    EXPECT_TRUE(contains(dot, "n3 [label=\"3: +\", shape=doubleoctagon]"));
    EXPECT_TRUE(contains(dot, "n2 [label=\"2: /\", shape=ellipse]"));
    // Rules out both the node statement and the edge n0 -> n4.
    EXPECT_FALSE(contains(dot, "n4"));
    // Operand to user; only the ordered division labels its operands.
    EXPECT_TRUE(contains(dot, "n0 -> n2 [label=\"0\"];"));
    EXPECT_TRUE(contains(dot, "n1 -> n2 [label=\"1\"];"));
    // The semicolon right after the name shows that this edge has no attribute list, hence no
    // position label.
    EXPECT_TRUE(contains(dot, "n0 -> n3;"));
    EXPECT_TRUE(contains(dot, "n2 -> n3;"));
    EXPECT_FALSE(contains(dot, "dashed"));
}

TEST_F(DotSmallProgram, AllScopeSetsUnneededNodesApart) {
    const std::string dot = kiv::rt::to_dot(g, nodes, Scope::All);
    // The pattern stops after "dashed", leaving room for more attributes on unneeded nodes.
    EXPECT_TRUE(contains(dot, "n4 [label=\"4: sin\", shape=ellipse, style=dashed"));
    EXPECT_TRUE(contains(dot, "n0 -> n4 [style=dashed"));
    // Needed nodes and edges look as in the program scope.
    EXPECT_TRUE(contains(dot, "n3 [label=\"3: +\", shape=doubleoctagon]"));
    EXPECT_TRUE(contains(dot, "n0 -> n3;"));
}

TEST(DotShapes, EmptyInputIsAnEmptyDigraph) {
    const std::string dot = kiv::rt::to_dot(OperandGraph(), {}, Scope::All);
    EXPECT_EQ(dot.rfind("digraph", 0), 0u);
    EXPECT_FALSE(contains(dot, "->"));
    EXPECT_FALSE(contains(dot, "label"));
}

TEST(DotShapes, RepeatedOperandDrawsOneEdgePerPosition) {
    // 1: x * x (commutative), 2: pow(x, x) (ordered).
    OperandGraph g = make_graph(3, {{1, 0, 0}, {1, 0, 1}, {2, 0, 0}, {2, 0, 1}});
    std::vector<DotNode> nodes{node("0: x", "box"), node("1: *", "ellipse"),
                               node("2: pow", "doubleoctagon", true, true)};
    const std::string dot = kiv::rt::to_dot(g, nodes, Scope::Program);
    // Occurrences are counted because a substring test cannot tell one edge from two identical
    // ones. Stepping pos past each match's start keeps the loop moving.
    std::size_t plain = 0, pos = 0;
    while ((pos = dot.find("n0 -> n1;", pos)) != std::string::npos) ++plain, ++pos;
    EXPECT_EQ(plain, 2u);
    EXPECT_TRUE(contains(dot, "n0 -> n2 [label=\"0\"];"));
    EXPECT_TRUE(contains(dot, "n0 -> n2 [label=\"1\"];"));
}

TEST(DotShapes, UnusableShapeNamesFallBackToBox) {
    OperandGraph g = make_graph(3, {});
    // The first name would close the attribute list and start a node of its own if copied out.
    // "record" is a real Graphviz shape, but one that gives braces, bars and angle brackets in a
    // label a meaning.
    std::vector<DotNode> nodes{node("a", "box];n9 [label=\"x\""), node("b", "record"),
                               node("c", "")};
    const std::string dot = kiv::rt::to_dot(g, nodes, Scope::All);
    // Quoting the name would still leave "n9" in the text, so the name has to be replaced.
    EXPECT_FALSE(contains(dot, "n9"));
    EXPECT_FALSE(contains(dot, "record"));
    EXPECT_TRUE(contains(dot, "n1 [label=\"b\", shape=box]"));
    EXPECT_TRUE(contains(dot, "n2 [label=\"c\", shape=box]"));
}

// Records and vertices that disagree in number: draw the records, and only the
// edges between two of them.
TEST(DotShapes, CountMismatchStaysInBounds) {
    // With two records only the edge 0 to 1 has both ends; both operands of vertex 3 are dropped
    // with it.
    OperandGraph g = make_graph(4, {{1, 0, 0}, {3, 2, 0}, {3, 1, 1}});
    std::vector<DotNode> two{node("0: x", "box"), node("1: sin", "doubleoctagon")};
    std::string dot = kiv::rt::to_dot(g, two, Scope::All);
    EXPECT_TRUE(contains(dot, "n0 -> n1;"));
    EXPECT_FALSE(contains(dot, "n2"));
    EXPECT_FALSE(contains(dot, "n3"));

    // Now records 4 and 5 have no vertex: they are drawn without edges, and no operands may be
    // looked up for them.
    std::vector<DotNode> six(6, node("v", "box"));
    dot = kiv::rt::to_dot(g, six, Scope::All);
    EXPECT_TRUE(contains(dot, "n5 [label=\"v\""));
    EXPECT_TRUE(contains(dot, "n2 -> n3;"));
}

// ---- the real dot program ----------------------------------------------------

struct DotRun {
    // Stays -1 unless the shell exits normally, so a run ended by a signal never looks like
    // success.
    int status = -1;
    std::string out, err;
};

// A file that cannot be opened reads as an empty string.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class DotProgram : public ::testing::Test {
protected:
    // A skip here also skips the test body, but TearDown still runs, with dir_ empty.
    void SetUp() override {
        if (std::system("command -v dot >/dev/null 2>&1") != 0) GTEST_SKIP() << "no dot program";
        // mkdtemp writes the final name over the X's, so it needs a writable array.
        char tmpl[] = "/tmp/kiv_dot_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    DotRun run(const std::string& text, const std::string& format) {
        const auto in = dir_ / "in.dot", out = dir_ / "out", err = dir_ / "err";
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before dot starts.
        std::ofstream(in, std::ios::binary) << text;
        // The format goes into the shell command unquoted, so pass plain words only. Messages go
        // to a file of their own so that callers can check for warnings.
        const std::string cmd = "dot -T" + format + " '" + in.string() + "' -o '" + out.string() +
                                "' 2>'" + err.string() + "'";
        DotRun r;
        // system() returns a wait status, not an exit code: on Linux an exit with 1 arrives as 256
        // and is decoded below.
        int raw = std::system(cmd.c_str());
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }

    std::filesystem::path dir_;
};

// Labels a symbol name could produce: DOT quoting, Graphviz escapes, control
// bytes and malformed UTF-8.
const std::vector<std::string> kHostile = {
    "\"",
    "say \"hi\"",
    "ends in \\",
    "\\",
    "\\\"",
    "\\N \\G \\E \\T \\H \\L",
    "\\l\\r\\n",
    "two\nlines\n",
    "cr\r\nlf",
    "tab\there",
    std::string("nul\0byte", 8),
    "\x01\x1f\x7f",
    "{braces} | <port> [brackets]",
    "<b>html</b> &amp;",
    "; } digraph { ",
    "caf\xc3\xa9 \xe2\x88\x82 \xf0\x9f\x98\x80",
    "\xff\xfe",
    "lone \x80 continuation",
    "cut \xe2\x88",
    "overlong \xc0\xaf",
    "surrogate \xed\xa0\x80",
    "too high \xf4\x90\x80\x80",
    "",
};

bool valid_utf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        // The lead byte's high bits give the length: 0xE2 >> 4 is 14, so 3 bytes. A continuation
        // byte such as 0x80, or 0xFF, fits no case and gives 0.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // Checked before the inner loop, which would otherwise read past the end of a sequence cut
        // short.
        if (len == 0 || i + len > s.size()) return false;
        // The mask drops the length bits, leaving 5, 4 or 3 payload bits for 2, 3 or 4 bytes. E2
        // 88 82 builds up as 0x2, 0x88, 0x2202.
        std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Indexed by length: the lowest code point that needs that many bytes.
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        // C0 AF decodes to 0x2F, below the 0x80 that two bytes require; ED A0 80 gives the
        // surrogate 0xD800; F4 90 80 80 gives 0x110000, past the last code point.
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

TEST_F(DotProgram, HostileLabelsGiveValidGraphviz) {
    // A chain: node i uses node i - 1; every third is ordered, every fourth unneeded.
    std::vector<Operand> ops;
    std::vector<DotNode> nodes;
    for (std::size_t i = 0; i < kHostile.size(); ++i) {
        // Users are added in rising order, as make_graph requires. Node 0 has no operand.
        if (i > 0) ops.push_back({i, i - 1, static_cast<std::uint32_t>(i % 3)});
        // The periods differ so that the properties mix: node 3 is an ellipse, unneeded and
        // ordered at once.
        nodes.push_back(node(kHostile[i], i % 2 ? "ellipse" : "box", i % 4 != 3, i % 3 == 0));
    }
    OperandGraph g = make_graph(nodes.size(), ops);
    for (Scope scope : {Scope::Program, Scope::All}) {
        SCOPED_TRACE(static_cast<int>(scope));
        const std::string text = kiv::rt::to_dot(g, nodes, scope);
        EXPECT_TRUE(valid_utf8(text));
        // The canon format parses the text and writes it back without computing a layout.
        const DotRun r = run(text, "canon");
        EXPECT_EQ(r.status, 0) << r.err << "\n" << text;
        // dot can warn and still exit with 0, so its error output must be empty too.
        EXPECT_EQ(r.err, "") << text;
    }
}

// What Graphviz draws is the label itself: its escapes never expand.
TEST_F(DotProgram, LabelsRenderLiterally) {
    // In a DOT label \N stands for the node's name and \G for the graph's, and a lone final
    // backslash would escape the closing quote.
    std::vector<DotNode> nodes{node("q\\N\\G", "box"), node("tail\\", "box"),
                               node("up\ndown", "box")};
    const DotRun r = run(kiv::rt::to_dot(make_graph(3, {}), nodes, Scope::All), "svg");
    ASSERT_EQ(r.status, 0) << r.err;
    // The surrounding markup pins the whole text element, so anything added to the label fails
    // too.
    EXPECT_TRUE(contains(r.out, ">q\\N\\G</text>")) << r.out;
    EXPECT_TRUE(contains(r.out, ">tail\\</text>")) << r.out;
    // A line break in a label gives one text element per line.
    EXPECT_TRUE(contains(r.out, ">up</text>")) << r.out;
    EXPECT_TRUE(contains(r.out, ">down</text>")) << r.out;
}

TEST_F(DotProgram, EmptyAndMismatchedInputsAreValid) {
    OperandGraph g = make_graph(4, {{1, 0, 0}, {3, 2, 0}, {3, 1, 1}});
    std::vector<DotNode> two{node("0: x", "box"), node("1: sin", "doubleoctagon")};
    // This checks syntax only: an edge to an undeclared node is valid DOT, as Graphviz creates the
    // node, so CountMismatchStaysInBounds checks that such edges are dropped.
    for (const std::string& text : {kiv::rt::to_dot(OperandGraph(), {}, Scope::Program),
                                    kiv::rt::to_dot(g, two, Scope::Program)}) {
        const DotRun r = run(text, "canon");
        EXPECT_EQ(r.status, 0) << r.err << "\n" << text;
    }
}

}  // namespace
