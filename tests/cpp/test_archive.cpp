// Graph archive codec: payload round trips, the operation label table, hostile
// payloads, the header checks and their order, the model digest, the schema
// value and the structural validation of records.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive.hpp"
#include "kiv/builder.hpp"
#include "kiv/ops.hpp"
#include "rt/derive/plans.hpp"

namespace {

using kiv::errc;
using kiv::archive::EquationArchive;
using kiv::rt::kNoNode;
using kiv::rt::Node;
using kiv::rt::NodeId;
using kiv::rt::Op;
using kiv::rt::detail::Container;
using kiv::rt::detail::FileHeader;
using Bytes = std::vector<std::uint8_t>;
namespace ar = kiv::archive;
namespace fs = std::filesystem;

// The largest 64-bit value marks an empty place in the scatter and cell lists of a colouring, and
// serves as the largest possible count in HugeCountsAnywhereAreRefused.
constexpr std::uint64_t kAbsent = ~std::uint64_t{0};

// The refusal of a result, or nothing when it holds a value.
template <class T>
std::optional<errc> failure(const std::expected<T, errc>& r) {
    // An empty optional compares unequal to any errc, so EXPECT_EQ(failure(...), code) also fails
    // when the call succeeded, and error() is not touched on a result that holds a value.
    if (r) return std::nullopt;
    return r.error();
}

// ---- field-by-field comparison ---------------------------------------------

// Collects the names of the fields that differ, so a failure says where.
class Diff {
public:
    template <class T>
    void field(const char* name, const T& a, const T& b) {
        // Needs nothing but operator==. A NaN inside a field would count as a difference even from
        // itself, which is why nodes are compared by same_node and reported through differs().
        if (!(a == b)) differs(name);
    }
    void differs(const std::string& name) { out_ += (out_.empty() ? "" : ", ") + name; }
    // An AssertionResult lets EXPECT_TRUE print the collected names. A plain bool would say just
    // that the records differ.
    testing::AssertionResult result() const {
        if (out_.empty()) return testing::AssertionSuccess();
        return testing::AssertionFailure() << "fields differ: " << out_;
    }

private:
    std::string out_;
};

// Constants compare by bit pattern, so NaN and -0.0 must survive exactly.
bool same_node(const Node& a, const Node& b) {
    return a.op == b.op && a.a == b.a && a.b == b.b && a.c == b.c &&
           std::bit_cast<std::uint64_t>(a.value) == std::bit_cast<std::uint64_t>(b.value) && a.slot == b.slot;
}

// Goes on after the first difference, so one failure lists all differing parts. The members are
// named by hand: one added to EquationArchive is not compared until it gets a line here.
testing::AssertionResult same_record(const EquationArchive& x, const EquationArchive& y) {
    Diff d;
    d.field("symbols", x.symbols, y.symbols);
    // The sizes must be compared first, because this form of std::equal reads as many elements
    // from y as x has.
    if (x.nodes.size() != y.nodes.size() || !std::equal(x.nodes.begin(), x.nodes.end(), y.nodes.begin(), same_node))
        d.differs("nodes");
    d.field("roots", x.roots, y.roots);
    d.field("jacobian", x.jacobian, y.jacobian);
    if (x.hessians.size() != y.hessians.size()) d.differs("hessians.size");
    // The shorter length bounds the loop. A different number of plans is already reported above,
    // and the plans both sides have are still compared.
    for (std::size_t i = 0; i < std::min(x.hessians.size(), y.hessians.size()); ++i) {
        const auto& p = x.hessians[i];
        const auto& q = y.hessians[i];
        // Gives names such as "hessians[2].color", so the failing output can be told from the
        // message.
        const std::string at = "hessians[" + std::to_string(i) + "].";
        if (p.value != q.value) d.differs(at + "value");
        if (p.partial != q.partial) d.differs(at + "partial");
        if (p.compressed != q.compressed) d.differs(at + "compressed");
        if (p.coloring.color != q.coloring.color) d.differs(at + "color");
        if (p.coloring.scatter != q.coloring.scatter) d.differs(at + "scatter");
        if (p.coloring.cell != q.coloring.cell) d.differs(at + "cell");
        if (p.zero != q.zero) d.differs(at + "zero");
    }
    d.field("hvp.value", x.hvp.value, y.hvp.value);
    d.field("hvp.partial", x.hvp.partial, y.hvp.partial);
    d.field("hvp.product", x.hvp.product, y.hvp.product);
    d.field("vjp.value", x.vjp.value, y.vjp.value);
    d.field("vjp.product", x.vjp.product, y.vjp.product);
    d.field("jvp.value", x.jvp.value, y.jvp.value);
    d.field("jvp.product", x.jvp.product, y.jvp.product);
    d.field("options", x.options, y.options);
    d.field("model_nodes", x.model_nodes, y.model_nodes);
    d.field("objects", x.objects, y.objects);
    return d.result();
}

// ---- a record with everything a file can hold --------------------------------

// Three symbols and four outputs, derivative plans of every kind, non-default
// options and two stored kernels. Seeds of the VJP reach ordinal 3, above the
// symbol count, as output weights do when there are more outputs than symbols.
EquationArchive sample() {
    kiv::rt::Arena a;
    const NodeId z = a.symbol("z");
    const NodeId x = a.symbol("x");
    const NodeId y = a.symbol("y");
    a.settle();  // what an equation's entry points do once the names are made
    const NodeId xy = a.make_node(Op::mul, x, y);
    const NodeId o0 = a.make_node(Op::add, xy, a.make_node(Op::sin, z));
    const NodeId o1 = a.make_node(Op::mul, a.make_node(Op::exp, x), y);
    const NodeId cond = a.make_node(Op::lt, x, a.constant(-0.0));
    const NodeId o2 = a.make_node(Op::select, cond, a.make_node(Op::mul, x, x), a.make_node(Op::hypot, y, z));
    (void)a.constant(std::numeric_limits<double>::quiet_NaN());
    const std::vector<NodeId> outputs{o0, o1, o2, z};

    EquationArchive r;
    r.model_nodes = static_cast<std::uint32_t>(a.size());
    r.jacobian = kiv::rt::detail::jacobian_pattern(a, outputs);
    for (NodeId o : outputs) r.hessians.push_back(kiv::rt::detail::hessian_plan(a, o));
    r.hvp = kiv::rt::detail::hvp_record(a, o0);
    r.vjp = kiv::rt::detail::vjp_record(a, outputs);
    r.jvp = kiv::rt::detail::jvp_record(a, outputs);
    r.symbols = a.names;
    r.nodes = a.nodes;
    r.roots = outputs;

    auto& o = r.options;
    o.backend = kiv::jit::Backend::Adapt;
    o.points = 12;
    o.codegen = {{4}, kiv::jit::Level::O2, kiv::jit::Level::O3, true, true, kiv::jit::VecLib::Libmvec, false};
    o.warm_points = 7;
    o.hot_points = 9;
    o.time_passes = true;
    o.retain_object = false;
    o.cache_dir = "/tmp/kernels";  // neither is saved
    o.device = "gpu:0";

    kiv::rt::StoredKernel k;
    k.want = 1;
    k.symbol = "kiv_jacobian";
    k.host = "x86_64-unknown-linux-gnu znver3";
    k.digest = 0x0123456789abcdefull;
    k.codegen = o.codegen;
    k.code = {0x7f, 'E', 'L', 'F', 0, 0xff, 0};
    r.objects.push_back(k);
    r.objects.push_back(kiv::rt::StoredKernel{6, "", "", 0, {}, {}});
    return r;
}

// What reading back must give: everything but the two options that are not saved.
EquationArchive as_saved(EquationArchive r) {
    // sample() sets both strings to non-empty values, so the expected record really differs from
    // the one that was written.
    r.options.cache_dir.clear();
    r.options.device.clear();
    return r;
}

// GoogleTest builds a new fixture for each test, so a test may change record or payload freely.
// The aliases further down reuse this class under other suite names, which groups the tests in the
// output and in filters.
class ArchiveTest : public testing::Test {
protected:
    void SetUp() override {
        record = sample();
        payload = ar::encode_payload(record);
    }
    EquationArchive record;
    Bytes payload;
};

// ---- payload ----------------------------------------------------------------

using ArchivePayload = ArchiveTest;

TEST_F(ArchivePayload, RoundTripKeepsEveryField) {
    // Checked with ASSERT because a sample that is itself invalid would make the results below
    // meaningless.
    ASSERT_TRUE(ar::validate(record)) << "the sample must be a valid record";
    auto back = ar::decode_payload(payload);
    ASSERT_TRUE(back) << static_cast<int>(back.error());
    EXPECT_TRUE(same_record(*back, as_saved(record)));
    // Constants compare by bits above, so these came back exactly.
    EXPECT_TRUE(std::any_of(back->nodes.begin(), back->nodes.end(), [](const Node& n) { return std::isnan(n.value); }));
    // The comparison n.value == 0.0 holds for both zeros, so the sign bit has to be tested as
    // well.
    EXPECT_TRUE(std::any_of(back->nodes.begin(), back->nodes.end(),
                            [](const Node& n) { return n.value == 0.0 && std::signbit(n.value); }));
    // The encoding is canonical: what was read encodes to the same bytes.
    EXPECT_EQ(ar::encode_payload(*back), payload);
}

// Covers lists of length zero and the default ids. Decoding judges the form alone: the Jacobian
// zero is kNoNode here, a value that breaches() lists as refused by validate().
TEST_F(ArchivePayload, DefaultRecordRoundTrips) {
    EquationArchive empty;
    auto back = ar::decode_payload(ar::encode_payload(empty));
    ASSERT_TRUE(back);
    EXPECT_TRUE(same_record(*back, empty));
    // same_record() compares with another default record, so it would not notice a changed
    // default. These two lines pin the actual values.
    EXPECT_EQ(back->hvp.value, kNoNode);
    EXPECT_EQ(back->jacobian.zero, kNoNode);
}

// Offsets of the front of a payload: the label table, the symbols and the nodes.
struct Front {
    std::size_t symbols_at = 0;  // end of the label table
    std::size_t nodes_at = 0;    // the node count
    std::uint64_t node_count = 0;
};

// Reads eight bytes, lowest first: 2c 01 followed by six zeros gives 44 + 256 = 300. The caller
// must ensure at + 8 <= b.size(), as the index is not checked.
std::uint64_t le64(const Bytes& b, std::size_t at) {
    std::uint64_t v = 0;
    // The byte is widened before the shift. Left as an int, a shift by 32 or more would be
    // undefined.
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
    return v;
}

// The inverse of le64(): the cast keeps the low eight bits of each shifted value, so 300 is
// appended as 2c 01 and six zeros.
void put_le64(Bytes& b, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A string is its 64-bit length followed by its bytes with no terminator, so "x" takes 9 bytes.
void put_string(Bytes& b, std::string_view s) {
    put_le64(b, s.size());
    b.insert(b.end(), s.begin(), s.end());
}

// Walks the two string lists at the start to find where the nodes begin. It has no bounds checks
// and must be given a payload that encode_payload() produced.
Front front_of(const Bytes& p) {
    Front f;
    std::size_t at = 0;
    // Reads the count of a string list and leaves `at` just behind the list. An empty list moves
    // it by the 8 bytes of its count.
    auto skip_strings = [&] {
        std::uint64_t n = le64(p, at);
        at += 8;
        // The length is read at the old position before `at` moves, so one step passes both the
        // length and the text.
        for (std::uint64_t i = 0; i < n; ++i) at += 8 + le64(p, at);
    };
    skip_strings();
    f.symbols_at = at;
    skip_strings();
    f.nodes_at = at;
    f.node_count = le64(p, at);
    return f;
}

// The same payload with the label table replaced by `labels` and every node's
// operation byte translated by `index_of_code`.
Bytes with_table(const Bytes& p, const std::vector<std::string>& labels,
                 const std::function<std::uint8_t(std::uint8_t)>& index_of_code) {
    const Front f = front_of(p);
    Bytes out;
    put_le64(out, labels.size());
    for (const auto& l : labels) put_string(out, l);
    // The rest of the payload, from the symbol list on, is copied unchanged. Only the operation
    // bytes are then rewritten in place.
    out.insert(out.end(), p.begin() + f.symbols_at, p.end());
    // The new table may have another length, so the position is counted from the end: the part
    // from the node count on is equally long in both payloads. Adding 8 steps over the count to
    // the first node.
    const std::size_t first = out.size() - (p.size() - f.nodes_at) + 8;
    // Nodes lie 25 bytes apart with the operation byte first, so node 2 has its byte at first +
    // 50.
    for (std::uint64_t i = 0; i < f.node_count; ++i) out[first + 25 * i] = index_of_code(out[first + 25 * i]);
    return out;
}

// The position of a label is taken to be its operation code. The tests rely on this when they use
// Op::sin as an index into the list.
std::vector<std::string> labels_in_code_order() {
    std::vector<std::string> l;
    for (const auto& info : kiv::rt::op_table) l.emplace_back(info.label);
    return l;
}

TEST_F(ArchivePayload, NodesAreTranslatedThroughTheStoredLabels) {
    const auto ours = labels_in_code_order();
    // In the reversed table the label of code c sits at last - c. With five labels, code 1 would
    // move to index 3. Translating the node bytes the same way keeps the meaning, so the record
    // must come back unchanged.
    const std::uint8_t last = static_cast<std::uint8_t>(ours.size() - 1);

    // Reversed, with an extra label no build knows at the end: unused, harmless.
    std::vector<std::string> reversed(ours.rbegin(), ours.rend());
    reversed.push_back("frobnicate");
    auto back = ar::decode_payload(with_table(payload, reversed, [&](std::uint8_t c) { return last - c; }));
    ASSERT_TRUE(back);
    EXPECT_TRUE(same_record(*back, as_saved(record)));

    // The label of sin replaced by an unknown one that the sin node uses.
    auto unknown = ours;
    // The index in the sin node stays within the table, so the refusal has to come from looking up
    // the name.
    unknown[static_cast<std::size_t>(Op::sin)] = "sine";
    EXPECT_EQ(failure(ar::decode_payload(with_table(payload, unknown, [](std::uint8_t c) { return c; }))),
              errc::archive_corrupt);

    // A table too short for the operation bytes of the nodes.
    auto shorter = ours;
    // The select node in the sample now has an index equal to the table length, the first one out
    // of range.
    shorter.pop_back();  // select
    EXPECT_EQ(failure(ar::decode_payload(with_table(payload, shorter, [](std::uint8_t c) { return c; }))),
              errc::archive_corrupt);
}

TEST_F(ArchivePayload, OneByteMoreOrLessIsCorrupt) {
    Bytes longer = payload;
    // All known fields still decode, so this is caught only if the decoder insists on having used
    // up its input.
    longer.push_back(0);
    EXPECT_EQ(failure(ar::decode_payload(longer)), errc::archive_corrupt);
    // The stored kernels close the payload, so this cut falls into the last of them.
    Bytes shorter(payload.begin(), payload.end() - 1);
    EXPECT_EQ(failure(ar::decode_payload(shorter)), errc::archive_corrupt);
}

TEST_F(ArchivePayload, EveryTruncationIsCorrupt) {
    // Starts with the empty input and stops one short of the full length, which is the one prefix
    // that must decode.
    for (std::size_t n = 0; n < payload.size(); ++n) {
        auto r = ar::decode_payload(std::span(payload).first(n));
        ASSERT_FALSE(r) << "length " << n;
        ASSERT_EQ(r.error(), errc::archive_corrupt) << "length " << n;
    }
}

// Wherever a count may sit, a huge one is refused before anything is allocated
// (a huge allocation would throw or abort here).
TEST_F(ArchivePayload, HugeCountsAnywhereAreRefused) {
    // All ones overflows when multiplied by an item size. 2^32 becomes 0 if cut to 32 bits. The
    // payload size looks plausible, yet is more than the bytes behind the count can hold.
    for (std::uint64_t huge : {kAbsent, std::uint64_t{1} << 32, std::uint64_t{payload.size()}}) {
        // Tries each byte offset and not just the known counts, so the test needs no knowledge of
        // the layout and covers counts at odd positions.
        for (std::size_t at = 0; at + 8 <= payload.size(); ++at) {
            Bytes p = payload;
            for (int i = 0; i < 8; ++i) p[at + i] = static_cast<std::uint8_t>(huge >> (8 * i));
            auto r = ar::decode_payload(p);
            // Both outcomes are allowed, since the overwritten bytes may belong to a constant or a
            // digest and still decode. The point is that neither decoding nor validating such a
            // record throws or crashes.
            if (r) (void)ar::validate(*r);
        }
    }
}

// Whether the address space may be limited here: the sanitizers reserve
// terabytes of shadow memory up front.
bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    // The check is nested because a compiler without __has_feature could not parse its call in the
    // condition above.
    return true;
#endif
#endif
    return false;
}

// The address space this process has mapped, in bytes.
std::uint64_t mapped_bytes() {
    std::ifstream status("/proc/self/status");
    // Linux reports this size in kB. "VmSize:" is seven characters, and stoull skips the blanks
    // before the number and stops at the unit, so "VmSize:  2048 kB" gives 2097152.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
    // Reached when the status file cannot be read or has no such line. The limit in
    // decode_within() is then `extra` alone.
    return 0;
}

// Decodes with `extra` bytes of address space to spare and exits with 0 when
// the payload decodes or is refused as corrupt; an allocation beyond the
// limit aborts.
[[noreturn]] void decode_within(const Bytes& payload, std::uint64_t extra) {
    // RLIMIT_AS bounds the whole address space, including what is mapped already, so the current
    // size is added. The payload exists at this point and does not use up `extra`.
    const std::uint64_t limit = mapped_bytes() + extra;
    const rlimit rl{limit, limit};
    // Codes 2 and 3 separate a limit that could not be set from an unexpected error code. Ending
    // with _exit skips the exit handlers, which have no business in the child process of a death
    // test.
    if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(2);
    auto r = ar::decode_payload(payload);
    ::_exit(r || r.error() == errc::archive_corrupt ? 0 : 3);
}

// A count that claims as many items as the bytes after it would hold at 4, 8
// or the smallest real size of some item (node, symbol with its node, Hessian
// plan, stored kernel), followed by zeros: whatever it claims, decoding asks
// for no more than a small multiple of the payload, here under an address
// space limit of 3.5 times it.
TEST(ArchiveMemory, NoCountMakesDecodingAskForMoreThanThePayloadHolds) {
    if (sanitized()) GTEST_SKIP() << "the sanitizers reserve the address space they need at start";
    // At 32 MiB the payload dwarfs small fixed allocations, so the limit measures how memory grows
    // with the claimed count.
    constexpr std::size_t kPayload = 32u << 20;
    const Bytes empty = ar::encode_payload(EquationArchive{});
    const Front f = front_of(empty);
    // Offsets hold for the empty record, where each list is just its 8-byte count. The Hessian
    // count therefore lies 8 + 8 + 32 + 8 + 4 = 60 bytes after the node count, and the kernel
    // count fills the last 8 bytes.
    const std::vector<std::pair<const char*, std::size_t>> counts{
        {"labels", 0},
        {"symbols", f.symbols_at},
        {"nodes", f.nodes_at},
        {"roots", f.nodes_at + 8},
        // after the node and root counts, the Jacobian's four vectors, columns and zero
        {"hessians", f.nodes_at + 8 + 8 + 4 * 8 + 8 + 4},
        {"objects", empty.size() - 8},
    };
    for (const auto& [name, at] : counts) {
        // The 33 is a 25-byte node plus the 8-byte length of an empty name.
        for (std::uint64_t item : {4, 8, 25, 33, 43, 48}) {
            SCOPED_TRACE(std::string(name) + " claimed at " + std::to_string(item) + " bytes each");
            // Keeps the valid bytes in front of the count, so the decoder reaches it without
            // having refused anything earlier.
            Bytes p(empty.begin(), empty.begin() + static_cast<std::ptrdiff_t>(at));
            // The bytes left behind the count, divided by the item size. For the labels at offset
            // 0 and 8 bytes each this is (33554432 - 8) / 8 = 4194303, a claim that a bare size
            // check lets pass.
            put_le64(p, (kPayload - at - 8) / item);
            p.resize(kPayload);
            // Runs in a child process, because the limit would otherwise stay on the test program.
            // The allowance is 32 MiB * 7 / 2 = 112 MiB.
            EXPECT_EXIT(decode_within(p, kPayload * 7 / 2), testing::ExitedWithCode(0), "");
        }
    }
}

TEST_F(ArchivePayload, RandomMutationsGiveAValueOrAnError) {
    // The fixed seed makes a failing round repeat on the next run.
    std::mt19937_64 rng(20240607);
    // Plain modulo is used because the standard distributions may give different numbers in
    // different libraries. The argument must not be 0.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    for (int round = 0; round < 4000; ++round) {
        Bytes p = payload;
        // Makes one to four edits and stops early once the payload is empty, as erasing or
        // shortening can leave nothing and pick(0) would divide by zero.
        for (int edits = 1 + static_cast<int>(pick(4)); edits > 0 && !p.empty(); --edits) {
            switch (pick(5)) {
                case 0: p[pick(p.size())] ^= static_cast<std::uint8_t>(1u << pick(8)); break;
                case 1: p[pick(p.size())] = static_cast<std::uint8_t>(rng()); break;
                // The + 1 allows inserting behind the last byte as well.
                case 2: p.insert(p.begin() + static_cast<std::ptrdiff_t>(pick(p.size() + 1)), static_cast<std::uint8_t>(rng())); break;
                case 3: p.erase(p.begin() + static_cast<std::ptrdiff_t>(pick(p.size()))); break;
                // The new size is below the current one, so this case shortens the payload,
                // possibly to nothing.
                default: p.resize(pick(p.size())); break;
            }
        }
        auto r = ar::decode_payload(p);
        if (r) {
            // A mutated payload can decode well and still break a structural rule, so validate()
            // may refuse it, but with the same code as the decoder.
            auto v = ar::validate(*r);
            if (!v) {
                EXPECT_EQ(v.error(), errc::archive_corrupt);
            }
        } else {
            EXPECT_EQ(r.error(), errc::archive_corrupt);
        }
    }
}

// ---- schema and digest ------------------------------------------------------

TEST(ArchiveSchema, ValueOfTheLayoutDescription) {
    // Computed apart from the code, from the layout description: catches a
    // hash that drops the length or size steps, and any unnoticed layout edit.
    EXPECT_EQ(ar::schema(), 0x888e6453u);
}

TEST(ArchiveDigest, CoversNamesTheCountAndTheDefiningNodes) {
    const std::vector<std::string> names{"ab", "c"};
    // With a count of 2 the digest covers the two var nodes, and the add node at index 2 lies just
    // above.
    std::vector<Node> nodes{{Op::var, kNoNode, kNoNode, kNoNode, 0.0, 0},
                            {Op::var, kNoNode, kNoNode, kNoNode, 0.0, 1},
                            {Op::add, 0, 1, kNoNode, 0.0, 0}};
    const auto base = ar::model_digest(names, nodes, 2);

    // N is hashed itself, also past the node count.
    EXPECT_NE(ar::model_digest(names, nodes, 3), base);
    // Both counts take in all three nodes, so nothing but the hashed count itself can tell the two
    // digests apart.
    EXPECT_NE(ar::model_digest(names, nodes, 4), ar::model_digest(names, nodes, 3));
    EXPECT_NE(ar::model_digest(names, nodes, 1), base);
    // Name lengths separate names.
    EXPECT_NE(ar::model_digest({"a", "bc"}, nodes, 2), base);
    // A defining node counts, a node above N does not.
    auto changed = nodes;
    changed[1].slot = 5;
    EXPECT_NE(ar::model_digest(names, changed, 2), base);
    // Starts again from the original nodes. With the changed slot still in place, the digest would
    // differ for that reason.
    changed = nodes;
    changed[2].b = 0;
    EXPECT_EQ(ar::model_digest(names, changed, 2), base);
    // Constants by bit pattern.
    std::vector<Node> zero{{Op::constant, kNoNode, kNoNode, kNoNode, 0.0, 0}};
    std::vector<Node> negative_zero{{Op::constant, kNoNode, kNoNode, kNoNode, -0.0, 0}};
    // The two constants are equal under ==, but differ in the sign bit and so describe different
    // models.
    EXPECT_NE(ar::model_digest({}, zero, 1), ar::model_digest({}, negative_zero, 1));
}

// ---- consistency of header and record ---------------------------------------

using ArchiveConsistency = ArchiveTest;

TEST_F(ArchiveConsistency, HeaderMustDescribeTheRecord) {
    const FileHeader good = ar::make_header(record);
    EXPECT_TRUE(ar::check_consistency(good, record));

    FileHeader h = good;
    h.model_digest ^= 1;
    EXPECT_EQ(failure(ar::check_consistency(h, record)), errc::archive_corrupt);

    h = good;
    // The digest in the header is still the right one for the record, so it is the count that has
    // to be compared.
    h.model_nodes += 1;
    EXPECT_EQ(failure(ar::check_consistency(h, record)), errc::archive_corrupt);

    // A header and record that agree with each other but name more nodes than exist.
    EquationArchive past = record;
    // The header is built from the altered record, so both sides agree and only the comparison
    // with the node list can refuse it. make_header() must therefore cope with a count past the
    // end.
    past.model_nodes = static_cast<std::uint32_t>(past.nodes.size() + 1);
    EXPECT_EQ(failure(ar::check_consistency(ar::make_header(past), past)), errc::archive_corrupt);

    // A node above model_nodes is not the digest's business.
    EquationArchive derived = record;
    // The plans added nodes after model_nodes was taken, so the last node is a derived one and the
    // old header still fits.
    derived.nodes.back().value = 42.0;
    EXPECT_TRUE(ar::check_consistency(good, derived));
}

// ---- validation rules --------------------------------------------------------

// The first node index with op, searching from `from`.
NodeId find(const EquationArchive& r, Op op, std::size_t from = 0) {
    for (std::size_t i = from; i < r.nodes.size(); ++i)
        if (r.nodes[i].op == op) return static_cast<NodeId>(i);
    // Marks the test as failed but goes on. Index 0 exists in the sample, so the edit that uses
    // the result stays within the node list.
    ADD_FAILURE() << "the sample has no node " << kiv::rt::info(op).name;
    return 0;
}

// A commutative node whose operands differ, so that swapping them breaks order.
NodeId ordered_add(const EquationArchive& r) {
    for (std::size_t i = 0; i < r.nodes.size(); ++i)
        if (r.nodes[i].op == Op::add && r.nodes[i].a < r.nodes[i].b) return static_cast<NodeId>(i);
    ADD_FAILURE() << "no add with distinct operands";
    return 0;
}

// A named edit of a valid record. The name is printed on failure, and OptionalPartsMayBeAbsent
// uses the same type for edits that must be accepted.
struct Breach {
    const char* rule;
    std::function<void(EquationArchive&)> apply;
};

// The edits are written against sample() with its 3 symbols and 4 outputs: 3 is the first bad var
// slot and column, 4 the first bad seed slot. A change to the sample may require changes here.
const std::vector<Breach>& breaches() {
    static const std::vector<Breach> table{
        // names
        {"backend past its members", [](auto& r) { r.options.backend = static_cast<kiv::jit::Backend>(4); }},
        {"opt level past O3", [](auto& r) { r.options.codegen.opt_level = static_cast<kiv::jit::Level>(4); }},
        {"stored kernel veclib past its members",
         [](auto& r) { r.objects.at(0).codegen.veclib = static_cast<kiv::jit::VecLib>(3); }},
        {"names out of order", [](auto& r) { std::swap(r.symbols[0], r.symbols[1]); }},
        {"duplicate name", [](auto& r) { r.symbols[1] = r.symbols[0]; }},
        {"prefix sorted after", [](auto& r) { r.symbols = {"x1", "x", "z"}; }},
        // nodes
        {"unknown op code", [](auto& r) { r.nodes[0].op = static_cast<Op>(kiv::rt::op_count); }},
        {"constant with an operand", [](auto& r) { r.nodes[find(r, Op::constant)].a = 0; }},
        {"unary with operand b", [](auto& r) { r.nodes[find(r, Op::sin)].b = 0; }},
        {"binary with operand c", [](auto& r) { r.nodes[find(r, Op::mul)].c = 0; }},
        {"operand not below its node", [](auto& r) { auto i = find(r, Op::exp); r.nodes[i].a = i; }},
        {"operand after its node", [](auto& r) { auto i = find(r, Op::select); r.nodes[i].c = i + 1; }},
        {"select operand missing", [](auto& r) { r.nodes[find(r, Op::select)].c = kNoNode; }},
        {"var slot past the symbols", [](auto& r) { r.nodes[find(r, Op::var)].slot = 3; }},
        {"seed slot past outputs and symbols", [](auto& r) { r.nodes[find(r, Op::seed)].slot = 4; }},
        {"commutative operands out of order",
         [](auto& r) { auto i = ordered_add(r); std::swap(r.nodes[i].a, r.nodes[i].b); }},
        // symbols and var nodes
        {"two var nodes for one symbol", [](auto& r) { r.nodes.push_back({Op::var, kNoNode, kNoNode, kNoNode, 0.0, 1}); }},
        {"symbol without var node", [](auto& r) { r.nodes[find(r, Op::var)].op = Op::seed; }},
        // indices of roots and the Jacobian
        {"root past the nodes", [](auto& r) { r.roots[1] = static_cast<NodeId>(r.nodes.size()); }},
        {"jacobian value past the nodes", [](auto& r) { r.jacobian.value[0] = kNoNode; }},
        {"jacobian partial past the nodes", [](auto& r) { r.jacobian.partial[0] = static_cast<NodeId>(r.nodes.size()); }},
        // the Jacobian pattern
        {"jacobian zero past the nodes", [](auto& r) { r.jacobian.zero = kNoNode; }},
        {"rowptr empty", [](auto& r) { r.jacobian.pattern.rowptr.clear(); }},
        {"rowptr longer than outputs + 1", [](auto& r) { r.jacobian.pattern.rowptr.push_back(r.jacobian.partial.size()); }},
        {"columns other than the symbol count", [](auto& r) { r.jacobian.pattern.columns = 4; }},
        {"col and partial of different length", [](auto& r) { r.jacobian.partial.push_back(0); }},
        {"rowptr not starting at 0", [](auto& r) { r.jacobian.pattern.rowptr[0] = 1; }},
        {"rowptr not ending at the entry count", [](auto& r) { r.jacobian.pattern.rowptr.back() -= 1; }},
        {"rowptr decreasing", [](auto& r) {
             auto& p = r.jacobian.pattern.rowptr;
             // Row 1 would get a length of -1. The first and last entries stay as they are, so the
             // rules on where rowptr starts and ends still hold.
             p[1] = p[2] + 1;
         }},
        {"col past the columns", [](auto& r) { r.jacobian.pattern.col[0] = 3; }},
        {"col repeated within a row", [](auto& r) { r.jacobian.pattern.col[1] = r.jacobian.pattern.col[0]; }},
        // Hessian plans
        {"fewer plans than outputs", [](auto& r) { r.hessians.pop_back(); }},
        {"plan value past the nodes", [](auto& r) { r.hessians[0].value = kNoNode; }},
        {"plan zero past the nodes", [](auto& r) { r.hessians[1].zero = static_cast<NodeId>(r.nodes.size()); }},
        {"plan partial entry past the nodes", [](auto& r) { r.hessians[0].partial[2] = kNoNode; }},
        {"compressed entry past the nodes", [](auto& r) { r.hessians[0].compressed[0] = kNoNode; }},
        {"color of other length than columns", [](auto& r) { r.hessians[0].coloring.color.push_back(0); }},
        {"scatter not a multiple of columns", [](auto& r) {
             // Both lists grow by one, so their lengths agree and the number of listed cells is
             // unchanged. With 3 columns, 6 places would become 7, which is no multiple of 3.
             r.hessians[0].coloring.scatter.push_back(kAbsent);
             r.hessians[0].coloring.cell.push_back(kAbsent);
         }},
        {"scatter and cell of different length", [](auto& r) {
             // Three places are one full row for the 3 columns, so scatter stays a multiple and
             // just its length differs from that of cell.
             for (int i = 0; i < 3; ++i) r.hessians[0].coloring.scatter.push_back(kAbsent);
         }},
        {"plan partial of other length than columns", [](auto& r) { r.hessians[0].partial.pop_back(); }},
        {"colour not below the colour count", [](auto& r) {
             auto& c = r.hessians[0].coloring;
             // Scatter has one row of columns for each colour, so the quotient is the number of
             // colours and the first invalid one. With 6 places and 3 columns, colours 0 and 1 are
             // valid and 2 is not.
             c.color[0] = c.scatter.size() / c.color.size();
         }},
        {"compressed count other than listed cells", [](auto& r) { r.hessians[0].compressed.push_back(0); }},
        {"cell not below the entry count", [](auto& r) {
             auto& c = r.hessians[0].coloring;
             // Picks a place that is in use. The plan must have one, since the result is
             // dereferenced and then set to the number of compressed entries, one past the last
             // valid index.
             auto k = std::find_if(c.cell.begin(), c.cell.end(), [](auto v) { return v != kAbsent; });
             *k = r.hessians[0].compressed.size();
         }},
        {"scatter not below the columns", [](auto& r) {
             auto& c = r.hessians[0].coloring;
             // Changes a place in use, as an absent one would also break the pairing with cell.
             // The value 3 equals the number of columns, the first invalid one.
             auto k = std::find_if(c.scatter.begin(), c.scatter.end(), [](auto v) { return v != kAbsent; });
             *k = 3;
         }},
        {"scatter listed where cell is absent", [](auto& r) {
             // Keep the entry count: the cell moves to a place scatter leaves absent.
             auto& c = r.hessians[1].coloring;
             auto from = std::find_if(c.cell.begin(), c.cell.end(), [](auto v) { return v != kAbsent; });
             // The plan needs an absent place as well as a used one. The output exp(x) * y does
             // not depend on z, so its Hessian is not full.
             auto to = std::find(c.cell.begin(), c.cell.end(), kAbsent);
             std::swap(*from, *to);
         }},
        // HVP, VJP, JVP
        {"hvp value past the nodes", [](auto& r) { r.hvp.value = static_cast<NodeId>(r.nodes.size()); }},
        {"hvp without value", [](auto& r) { r.hvp.value = kNoNode; }},
        {"hvp partial of other length", [](auto& r) { r.hvp.partial.pop_back(); }},
        {"hvp product of other length", [](auto& r) { r.hvp.product.push_back(0); }},
        {"hvp entry past the nodes", [](auto& r) { r.hvp.product[0] = kNoNode; }},
        {"vjp value not one per output", [](auto& r) { r.vjp.value.pop_back(); }},
        {"vjp product not one per symbol", [](auto& r) { r.vjp.product.push_back(0); }},
        {"vjp entry past the nodes", [](auto& r) { r.vjp.value[0] = kNoNode; }},
        {"jvp value not one per output", [](auto& r) { r.jvp.value.push_back(0); }},
        {"jvp product not one per output", [](auto& r) { r.jvp.product.pop_back(); }},
        {"jvp entry past the nodes", [](auto& r) { r.jvp.product[1] = kNoNode; }},
        // stored kernels
        {"kernel of an unknown kind", [](auto& r) { r.objects[0].want = 7; }},
    };
    return table;
}

using ArchiveValidate = ArchiveTest;

TEST_F(ArchiveValidate, EachBrokenRuleIsCorrupt) {
    // If the plain sample were refused, the edits below would appear to be caught whatever they
    // did.
    ASSERT_TRUE(ar::validate(record));
    for (const Breach& b : breaches()) {
        // A fresh copy for each edit keeps the breaches from adding up.
        EquationArchive r = record;
        b.apply(r);
        auto v = ar::validate(r);
        EXPECT_FALSE(v) << b.rule;
        // error() may be read only when there is no value. Since EXPECT does not stop the test,
        // the remaining rules are still tried.
        if (!v) {
            EXPECT_EQ(v.error(), errc::archive_corrupt) << b.rule;
        }
    }
}

TEST_F(ArchiveValidate, OptionalPartsMayBeAbsent) {
    // These edits sit next to refused ones in breaches(): dropping all plans is fine, dropping one
    // is not; an hvp that is wholly default is fine, one that lacks just its value is not. Seed
    // slot 3 is past the symbols but below the 4 outputs.
    const std::vector<Breach> allowed{
        {"no Hessian plans", [](auto& r) { r.hessians.clear(); }},
        {"default hvp", [](auto& r) { r.hvp = {}; }},
        {"no vjp and jvp", [](auto& r) { r.vjp = {}; r.jvp = {}; }},
        {"no kernels", [](auto& r) { r.objects.clear(); }},
        {"seed ordinal below the output count", [](auto& r) { r.nodes[find(r, Op::seed)].slot = 3; }},
    };
    for (const Breach& b : allowed) {
        EquationArchive r = record;
        b.apply(r);
        EXPECT_TRUE(ar::validate(r)) << b.rule;
    }
}

// ---- files ------------------------------------------------------------------

class ArchiveFile : public ArchiveTest {
protected:
    void SetUp() override {
        // The override replaces the base version, so without this call record and payload would
        // stay empty.
        ArchiveTest::SetUp();
        // Process id and test name keep tests that run at the same time out of each other's files.
        dir = fs::temp_directory_path() /
              ("kiv_archive_" + std::to_string(::getpid()) + "_" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ec;
        // The overload with an error code does not throw, so a failed removal cannot break the
        // teardown.
        fs::remove_all(dir, ec);
    }
    fs::path put(const std::string& name, const Bytes& image) {
        fs::path p = dir / name;
        EXPECT_TRUE(Container::write(p, image));
        return p;
    }
    fs::path dir;
};

TEST_F(ArchiveFile, RoundTripThroughAFile) {
    const fs::path p = dir / "eq.kiv";
    ASSERT_TRUE(ar::write_archive(record, p));
    auto read = ar::read_archive(p);
    ASSERT_TRUE(read) << static_cast<int>(read.error());
    const FileHeader& h = read->header;
    // Literals are used for the kind, version and scalar fields, so a change of a constant in the
    // library shows up here as a change of the file format.
    EXPECT_EQ(h.kind, "kivgraph");
    EXPECT_EQ(h.version, 3u);
    EXPECT_EQ(h.schema, ar::schema());
    EXPECT_EQ(h.scalar_size, 8u);
    EXPECT_EQ(h.scalar_kind, 1u);
    EXPECT_EQ(h.model_nodes, record.model_nodes);
    EXPECT_EQ(h.model_digest, ar::model_digest(record.symbols, record.nodes, record.model_nodes));
    EXPECT_TRUE(same_record(read->record, as_saved(record)));

    // The combined path must give the same record as reading alone. FailuresCarryTheirCodes covers
    // what it refuses.
    auto loaded = ar::load_checked(p);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(same_record(*loaded, as_saved(record)));
}

TEST_F(ArchiveFile, FailuresCarryTheirCodes) {
    const Bytes junk{0xde, 0xad};  // never decoded when the header already refuses
    auto image_with = [&](const std::function<void(FileHeader&)>& edit, const Bytes& body) {
        // The edit is made before packing, so the container is built around the altered header.
        // The flipped image below is damaged after packing instead.
        FileHeader h = ar::make_header(record);
        edit(h);
        return Container::pack(ar::kKind, h, body);
    };
    auto keep = [](FileHeader&) {};
    Bytes longer = payload;
    longer.push_back(0);
    Bytes flipped = Container::pack(ar::kKind, ar::make_header(record), payload);
    // Counts back from the end, so the size of the header need not be known. A payload of 1000
    // bytes would be hit 500 bytes before the end.
    flipped[flipped.size() - payload.size() / 2] ^= 0x10;
    const std::string text = "f = x * y\n";

    struct Row {
        const char* what;
        Bytes image;
        errc code;
    };
    // The codes draw a line: bad_archive is for files of another kind, version or layout,
    // archive_corrupt for files that claim to fit but are damaged. Rows with the junk body also
    // fix the order, as decoding it first would report corruption.
    const std::vector<Row> rows{
        {"not a graph file", Bytes(text.begin(), text.end()), errc::bad_archive},
        {"another kind tag", Container::pack("kivother", ar::make_header(record), payload), errc::bad_archive},
        {"a flipped payload byte", flipped, errc::archive_corrupt},
        {"format version 2", image_with([](auto& h) { h.version = 2; }, junk), errc::bad_archive},
        {"another schema", image_with([](auto& h) { h.schema ^= 0x100; }, junk), errc::bad_archive},
        {"scalar size 4", image_with([](auto& h) { h.scalar_size = 4; }, junk), errc::bad_archive},
        {"scalar kind 2", image_with([](auto& h) { h.scalar_kind = 2; }, junk), errc::bad_archive},
        {"a payload one byte longer", image_with(keep, longer), errc::archive_corrupt},
        {"a payload one byte shorter", image_with(keep, Bytes(payload.begin(), payload.end() - 1)),
         errc::archive_corrupt},
        {"a wrong model digest", image_with([](auto& h) { h.model_digest += 1; }, payload), errc::archive_corrupt},
        {"a wrong model node count", image_with([](auto& h) { h.model_nodes -= 1; }, payload),
         errc::archive_corrupt},
    };
    int i = 0;
    for (const Row& row : rows) {
        // The running number gives each image its own file in the test directory.
        const fs::path p = put("f" + std::to_string(i++), row.image);
        auto r = ar::load_checked(p);
        ASSERT_FALSE(r) << row.what;
        EXPECT_EQ(r.error(), row.code) << row.what;
    }

    auto missing = ar::load_checked(dir / "missing");
    ASSERT_FALSE(missing);
    // A file that cannot be opened has its own code, so callers can tell it from one with bad
    // content.
    EXPECT_EQ(missing.error(), errc::archive_io);
}

TEST_F(ArchiveFile, DigestMismatchIsCaughtAfterReading) {
    FileHeader h = ar::make_header(record);
    // load_checked() refuses a wrong digest as well, as the table above shows. Going through the
    // two steps by hand shows which of them finds it.
    h.model_digest ^= 1;
    const fs::path p = put("digest", Container::pack(ar::kKind, h, payload));
    // Reading alone succeeds: the check is a separate step callers order.
    auto read = ar::read_archive(p);
    ASSERT_TRUE(read);
    EXPECT_EQ(failure(ar::check_consistency(read->header, read->record)), errc::archive_corrupt);
}

}  // namespace
