// The payload of a graph file: every field of the record in a fixed order,
// little-endian, without padding. Operation bytes index a label table written
// at the front, so a file does not depend on the numbering of the operation codes.
#include <algorithm>
#include <array>
#include <optional>

#include "archive/archive.hpp"
#include "archive/bytes.hpp"
#include "kiv/ops.hpp"

namespace kiv::archive {

namespace {

using detail::Reader;
using detail::Writer;

// An operation byte can name only the first 256 labels of the stored table.
constexpr std::size_t kOpBytes = std::size_t{1} << 8;

void put_codegen(Writer& w, const jit::Codegen& c) {
    w.u32(c.lanes.width_);
    w.u8(static_cast<std::uint8_t>(c.opt_level));
    w.u8(static_cast<std::uint8_t>(c.codegen_level));
    w.boolean(c.slp);
    w.boolean(c.loop_vectorize);
    w.u8(static_cast<std::uint8_t>(c.veclib));
    w.boolean(c.contract);
}

jit::Codegen get_codegen(Reader& r) {
    jit::Codegen c;
    c.lanes.width_ = r.u32();
    c.opt_level = static_cast<jit::Level>(r.u8());
    c.codegen_level = static_cast<jit::Level>(r.u8());
    c.slp = r.boolean();
    c.loop_vectorize = r.boolean();
    c.veclib = static_cast<jit::VecLib>(r.u8());
    c.contract = r.boolean();
    return c;
}

void put_string(Writer& w, const std::string& s) { w.string(s); }

void put_node(Writer& w, const rt::Node& n) {
    w.u8(static_cast<std::uint8_t>(n.op));  // the label table is in code order
    w.u32(n.a);
    w.u32(n.b);
    w.u32(n.c);
    w.f64(n.value);
    w.u32(n.slot);
}

void put_plan(Writer& w, const rt::detail::HessianPlan& p) {
    w.u32(p.value);
    w.vec(p.partial);
    w.vec(p.compressed);
    w.vec(p.coloring.color);
    w.vec(p.coloring.scatter);
    w.vec(p.coloring.cell);
    w.u32(p.zero);
}

void put_object(Writer& w, const rt::StoredKernel& k) {
    w.u8(k.want);
    w.string(k.symbol);
    w.string(k.host);
    w.u64(k.digest);
    put_codegen(w, k.codegen);
    w.bytes(k.code);
}

// The fewest bytes an item can take: the encoding of an empty one.
template <class T>
std::size_t least_size(void (*put)(Writer&, const T&)) {
    std::vector<std::uint8_t> out;
    Writer w(out);
    put(w, T{});
    return out.size();
}

// A count is checked against these before anything is reserved for it, so a
// payload decodes into a small multiple of its own size whatever its counts
// claim.
struct LeastSizes {
    std::size_t string = least_size<std::string>(put_string);
    std::size_t node = least_size<rt::Node>(put_node);
    std::size_t plan = least_size<rt::detail::HessianPlan>(put_plan);
    std::size_t object = least_size<rt::StoredKernel>(put_object);
};

const LeastSizes& least() {
    static const LeastSizes sizes;
    return sizes;
}

std::vector<std::string> get_strings(Reader& r, std::size_t item_size) {
    std::size_t n = r.count(item_size);
    std::vector<std::string> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n && r; ++i) out.push_back(r.string());
    return out;
}

// The code each stored label names in this build, or nothing for a label this
// build does not know.
std::optional<rt::Op> op_of_label(std::string_view label) {
    for (std::size_t code = 0; code < rt::op_count; ++code)
        if (rt::op_table[code].label == label) return static_cast<rt::Op>(code);
    return std::nullopt;
}

}  // namespace

std::vector<std::uint8_t> encode_payload(const EquationArchive& rec) {
    std::vector<std::uint8_t> out;
    out.reserve(64 + rec.nodes.size() * least().node);
    Writer w(out);

    w.u64(rt::op_count);
    for (const rt::OpInfo& info : rt::op_table) w.string(info.label);

    w.u64(rec.symbols.size());
    for (const std::string& s : rec.symbols) w.string(s);

    w.u64(rec.nodes.size());
    for (const rt::Node& n : rec.nodes) put_node(w, n);

    w.vec(rec.roots);

    w.vec(rec.jacobian.value);
    w.vec(rec.jacobian.partial);
    w.vec(rec.jacobian.pattern.rowptr);
    w.vec(rec.jacobian.pattern.col);
    w.u64(rec.jacobian.pattern.columns);
    w.u32(rec.jacobian.zero);

    w.u64(rec.hessians.size());
    for (const rt::detail::HessianPlan& p : rec.hessians) put_plan(w, p);

    w.u32(rec.hvp.value);
    w.vec(rec.hvp.partial);
    w.vec(rec.hvp.product);
    w.vec(rec.vjp.value);
    w.vec(rec.vjp.product);
    w.vec(rec.jvp.value);
    w.vec(rec.jvp.product);

    const jit::Options& o = rec.options;
    w.u8(static_cast<std::uint8_t>(o.backend));
    w.u64(o.points);
    put_codegen(w, o.codegen);
    w.u64(o.warm_points);
    w.u64(o.hot_points);
    w.boolean(o.time_passes);
    w.boolean(o.retain_object);

    w.u32(rec.model_nodes);

    w.u64(rec.objects.size());
    for (const rt::StoredKernel& k : rec.objects) put_object(w, k);
    return out;
}

std::expected<EquationArchive, errc> decode_payload(std::span<const std::uint8_t> payload) {
    const auto corrupt = std::unexpected(errc::archive_corrupt);
    Reader r(payload);
    EquationArchive rec;

    // Labels are mapped as they are read, without copies; those that no
    // operation byte can name are skipped.
    std::vector<std::optional<rt::Op>> ops;
    {
        std::size_t n = r.count(least().string);
        ops.reserve(std::min(n, kOpBytes));
        for (std::size_t i = 0; i < n && r; ++i) {
            std::string_view label = r.text();
            if (i < kOpBytes) ops.push_back(op_of_label(label));
        }
    }
    if (!r) return corrupt;

    // Every symbol has its var node among the nodes that follow, so each one
    // takes at least a string and a node.
    rec.symbols = get_strings(r, least().string + least().node);

    {
        std::size_t n = r.count(least().node);
        rec.nodes.reserve(n);
        for (std::size_t i = 0; i < n && r; ++i) {
            rt::Node node;
            std::uint8_t op = r.u8();
            node.a = r.u32();
            node.b = r.u32();
            node.c = r.u32();
            node.value = r.f64();
            node.slot = r.u32();
            if (!r) break;
            if (op >= ops.size() || !ops[op]) return corrupt;
            node.op = *ops[op];
            rec.nodes.push_back(node);
        }
    }

    rec.roots = r.vec<std::uint32_t>();

    rec.jacobian.value = r.vec<std::uint32_t>();
    rec.jacobian.partial = r.vec<std::uint32_t>();
    rec.jacobian.pattern.rowptr = r.vec<std::uint64_t>();
    rec.jacobian.pattern.col = r.vec<std::uint32_t>();
    rec.jacobian.pattern.columns = r.u64();
    rec.jacobian.zero = r.u32();

    {
        std::size_t n = r.count(least().plan);
        rec.hessians.reserve(n);
        for (std::size_t i = 0; i < n && r; ++i) {
            rt::detail::HessianPlan p;
            p.value = r.u32();
            p.partial = r.vec<std::uint32_t>();
            p.compressed = r.vec<std::uint32_t>();
            p.coloring.color = r.vec<std::uint64_t>();
            p.coloring.scatter = r.vec<std::uint64_t>();
            p.coloring.cell = r.vec<std::uint64_t>();
            p.zero = r.u32();
            if (r) rec.hessians.push_back(std::move(p));
        }
    }

    rec.hvp.value = r.u32();
    rec.hvp.partial = r.vec<std::uint32_t>();
    rec.hvp.product = r.vec<std::uint32_t>();
    rec.vjp.value = r.vec<std::uint32_t>();
    rec.vjp.product = r.vec<std::uint32_t>();
    rec.jvp.value = r.vec<std::uint32_t>();
    rec.jvp.product = r.vec<std::uint32_t>();

    jit::Options& o = rec.options;
    o.backend = static_cast<jit::Backend>(r.u8());
    o.points = r.u64();
    o.codegen = get_codegen(r);
    o.warm_points = r.u64();
    o.hot_points = r.u64();
    o.time_passes = r.boolean();
    o.retain_object = r.boolean();

    rec.model_nodes = r.u32();

    {
        std::size_t n = r.count(least().object);
        rec.objects.reserve(n);
        for (std::size_t i = 0; i < n && r; ++i) {
            rt::StoredKernel k;
            k.want = r.u8();
            k.symbol = r.string();
            k.host = r.string();
            k.digest = r.u64();
            k.codegen = get_codegen(r);
            k.code = r.blob();
            if (r) rec.objects.push_back(std::move(k));
        }
    }

    if (!r || r.remaining() != 0) return corrupt;
    return rec;
}

}  // namespace kiv::archive
