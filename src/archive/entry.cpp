/*
 * Builds equations from source texts, from the roots of a graph, or from graph files. Texts are
 * parsed one after another into a single arena, each parse result is rebuilt as expressions, and
 * the expressions become root ids; the arena is then settled and handed to an equation, by way of
 * the cache file when a path is given. Files and images skip those steps: they are checked, then
 * restored. Failures found here leave through refuse, for texts with a note pointing at the place.
 */
#include "archive/entry.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include <fmt/format.h>

#include "archive/archive.hpp"
#include "archive/equation_file.hpp"
#include "kiv/lib/text.hpp"
#include "kiv/noted_error.hpp"
#include "rt/expr.hpp"

namespace kiv::archive {

namespace {

using py::refuse;
using rt::Expr;

// Where a text was refused, shown under the text with a caret: a window of the
// text around the place, blanks shown as spaces so the caret lines up.
std::string parse_note(std::string_view source, const rt::text::ParseFailure& f, std::size_t which,
                       std::size_t of) {
    // For an offset of 100 and a length of 3 the window is bytes 60 up to 133, cut at the end of
    // the text. A failure of length zero, at the end of the text, counts as one byte wide.
    constexpr std::size_t before = 40, after = 30;
    const std::size_t from = f.offset > before ? f.offset - before : 0;
    const std::size_t to = std::min(source.size(), f.offset + std::max<std::size_t>(f.length, 1) + after);
    std::string window(source.substr(from, to - from));
    std::replace_if(window.begin(), window.end(), [](char c) { return c == '\n' || c == '\t' || c == '\r'; }, ' ');
    const std::string found = f.length ? fmt::format("'{}'", source.substr(f.offset, f.length)) : "the end of the text";
    const std::string where = of > 1 ? fmt::format("text {} of {}, ", which + 1, of) : std::string();
    // The caret's padding must match the line above it: the distance from the window's start, plus
    // 3 when it opens with dots. At offset 100 that is 40 + 3 = 43 spaces after the indent.
    return fmt::format("{}at byte {}: expected {}; found {}\n    {}{}{}\n    {}^", where, f.offset, f.expected, found,
                       from > 0 ? "..." : "", window, to < source.size() ? "..." : "",
                       std::string(f.offset - from + (from > 0 ? 3 : 0), ' '));
}

// A literal text must read as a whole double.
double read_literal(const std::string& text) {
    double v = 0.0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, v);
    // Trailing characters, as in 1.5x, stop ptr short of the end, and a number beyond the range of
    // a double, such as 1e999, sets ec; both are refused.
    if (ec != std::errc() || ptr != end || text.empty()) refuse(errc::bad_syntax);
    return v;
}

// The derived operator an entry completes, from the expression layer, which
// builds the nodes its entries spell in the same order.
Expr derived(rt::text::Derived d, const Expr& left, const Expr& right) {
    using rt::text::Derived;
    switch (d) {
        case Derived::sub: return rt::sub(left, right);
        case Derived::eq: return rt::eq(left, right);
        case Derived::ne: return rt::ne(left, right);
        case Derived::gt: return rt::gt(left, right);
        case Derived::ge: return rt::ge(left, right);
        case Derived::none: break;
    }
    // The caller casts a raw number to Derived, so a value outside the cases above also ends here.
    refuse(errc::bad_syntax);
}

// Converts one parse result into expression values with the same combinators
// Python code uses, so folding, rewriting and hash-consing apply alike.
Expr convert(const rt::text::Parsed& parsed, rt::Arena& arena) {
    std::vector<Expr> names;
    names.reserve(parsed.names.size());
    for (const std::string& name : parsed.names) {
        // A symbol the arena will not add becomes a failed expression and does not end the
        // conversion here.
        const rt::NodeId n = arena.symbol(name);
        names.push_back(n == rt::kNoNode ? Expr::failed(errc::sealed_arena) : Expr::graph(&arena, n));
    }
    // A leaf entry: a symbol or a number.
    auto leaf = [&](const rt::text::ParsedNode& e) -> Expr {
        using rt::text::Leaf;
        switch (static_cast<Leaf>(e.leaf)) {
            case Leaf::symbol:
                if (e.index < names.size()) return names[e.index];
                break;
            case Leaf::number:
                if (e.index < parsed.literals.size()) return Expr::lit(read_literal(parsed.literals[e.index]));
                break;
            case Leaf::operation: break;
        }
        // Reached by an index outside its table, by an operation marked as a leaf, and by an
        // unlisted leaf number.
        refuse(errc::bad_syntax);
    };
    // Holds the expression of entry k at v[k], so each pass of the loop must push exactly one
    // value.
    std::vector<Expr> v;
    v.reserve(parsed.nodes.size());
    for (std::size_t i = 0; i < parsed.nodes.size(); ++i) {
        const auto& e = parsed.nodes[i];
        auto arg = [&](std::uint32_t k) -> const Expr& {
            // Operands may name only earlier entries: entry 2 can use 0 and 1. This keeps v[k] in
            // bounds and rules out cycles.
            if (k >= i) refuse(errc::bad_syntax);
            return v[k];
        };
        if (e.op >= rt::op_count) refuse(errc::bad_syntax);
        const auto op = static_cast<rt::Op>(e.op);
        if (rt::arity(op) == 0) {
            v.push_back(leaf(e));
            continue;
        }
        // A derived entry is rebuilt from left and right; its own a, b and c are not read.
        if (e.derived != static_cast<std::uint8_t>(rt::text::Derived::none)) {
            v.push_back(derived(static_cast<rt::text::Derived>(e.derived), arg(e.left), arg(e.right)));
            continue;
        }
        switch (rt::arity(op)) {
            case 1: v.push_back(rt::unary(op, arg(e.a))); break;
            case 2: v.push_back(rt::binary(op, arg(e.a), arg(e.b))); break;
            case 3: v.push_back(rt::select(arg(e.a), arg(e.b), arg(e.c))); break;
        }
    }
    if (v.empty() || parsed.root >= v.size()) refuse(errc::bad_syntax);
    return v[parsed.root];
}

}  // namespace

// The roots must be ids in this arena. Settling comes first because both the cache comparison and
// a new equation use the arena as it then stands. On a cache hit the equation is built from the
// file's record, not on this arena.
rt::Equation equation_from_roots(rt::ArenaPtr arena, std::vector<rt::NodeId> roots, const OptionalPath& cache,
                                 bool remember) {
    arena->settle();
    if (cache) return equation_with_reuse(std::move(arena), std::move(roots), *cache, remember);
    return rt::Equation(std::move(arena), std::move(roots), remember);
}

rt::Equation equation_from_texts(const std::vector<std::string>& sources, const OptionalPath& cache,
                                 bool remember) {
    auto arena = std::make_shared<rt::Arena>();
    std::vector<Expr> outputs;
    outputs.reserve(sources.size());
    for (const std::string& source : sources) {
        auto parsed = rt::text::parse_located(source);
        // Each text that succeeds adds one output, so outputs.size() is also the zero-based index
        // of the text being parsed.
        if (!parsed) refuse(parsed.error().code, parse_note(source, parsed.error(), outputs.size(), sources.size()));
        outputs.push_back(convert(*parsed, *arena));
    }
    // Only an empty list of sources gets here without outputs.
    if (outputs.empty()) refuse(errc::no_graph);
    std::vector<rt::NodeId> roots;
    roots.reserve(outputs.size());
    for (const Expr& e : outputs) roots.push_back(rt::root_of(*arena, e));
    return equation_from_roots(std::move(arena), std::move(roots), cache, remember);
}

namespace {

// Restoring does no checking of its own, so the record passed in must come from load_checked or
// image_checked. It is moved on, which spares a copy of the node table and kernel code.
rt::Equation restored_or_refused(std::expected<EquationArchive, errc>&& record, bool remember) {
    if (!record) refuse(record.error());
    return restore(std::move(*record), remember);
}

}  // namespace

rt::Equation load_equation(const std::filesystem::path& path, bool remember) {
    return restored_or_refused(load_checked(path), remember);
}

// The image need only last for this call: decoding copies strings and kernel code into the record.
rt::Equation equation_from_image(std::span<const std::uint8_t> image, bool remember) {
    return restored_or_refused(image_checked(image), remember);
}

}  // namespace kiv::archive
