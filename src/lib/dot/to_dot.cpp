// The Graphviz renderer. Edges run from operand to user, so a drawing reads as
// data flow from the leaves at the top to the outputs at the bottom.
#include "kiv/lib/dot.hpp"

#include <algorithm>
#include <cstddef>

#include <boost/range/iterator_range.hpp>
#include <fmt/format.h>

namespace kiv::rt {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not one
// (overlong forms, surrogates and code points above U+10FFFF are not).
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (s.size() - i < len) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    return len;
}

// Appends `text` as a double-quoted DOT string whose rendering shows the text
// itself. Every backslash is doubled so that Graphviz's escapes (\N, \G, \l,
// \r, ...) never fire; '&' is written as an entity so none is read from a name;
// line feeds become \n line breaks; other control bytes
// and bytes that are not well-formed UTF-8 are shown as \xHH, which keeps the
// output valid UTF-8 whatever the input.
void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '&') {
            out += "&amp;";  // Graphviz reads entities in labels; show the name as written
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else if (c >= 0x80) {
            if (std::size_t len = utf8_sequence(text, i)) {
                out.append(text.substr(i, len));
                i += len;
                continue;
            }
            fmt::format_to(std::back_inserter(out), "\\\\x{:02X}", c);
        } else {
            fmt::format_to(std::back_inserter(out), "\\\\x{:02X}", c);
        }
        ++i;
    }
    out += '"';
}

// Shape names are identifiers. Record shapes are refused because they would read
// the label as field syntax, and labels here are plain text.
bool usable_shape(std::string_view shape) {
    if (shape.empty() || shape == "record" || shape == "Mrecord") return false;
    return std::all_of(shape.begin(), shape.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
               ch == '_';
    });
}

}  // namespace

std::string to_dot(const OperandGraph& operands, std::span<const DotNode> nodes, Scope scope) {
    const bool all = scope == Scope::All;
    const std::size_t count = nodes.size();
    // Node records and graph vertices should agree; draw the records, and only
    // the edges whose both ends have one.
    const std::size_t vertices = std::min<std::size_t>(num_vertices(operands), count);
    auto drawn = [&](std::size_t i) { return all || nodes[i].live; };

    std::string out;
    out.reserve(64 + count * 48);
    out += "digraph kiv {\n";
    out += "  node [fontname=\"Helvetica\"];\n";
    out += "  edge [fontname=\"Helvetica\", fontsize=10];\n";

    for (std::size_t i = 0; i < count; ++i) {
        const DotNode& n = nodes[i];
        if (!drawn(i)) continue;
        fmt::format_to(std::back_inserter(out), "  n{} [label=", i);
        append_quoted(out, n.label);
        out += ", shape=";
        out += usable_shape(n.shape) ? n.shape : std::string_view("box");
        if (!n.live) out += ", style=dashed, color=gray55, fontcolor=gray55";
        out += "];\n";
    }

    for (std::size_t user = 0; user < vertices; ++user) {
        if (!drawn(user)) continue;
        const DotNode& u = nodes[user];
        for (auto e : boost::make_iterator_range(out_edges(user, operands))) {
            std::size_t operand = target(e, operands);
            if (operand >= count || !drawn(operand)) continue;
            fmt::format_to(std::back_inserter(out), "  n{} -> n{}", operand, user);
            bool faded = !u.live || !nodes[operand].live;
            if (u.ordered || faded) {
                out += " [";
                if (u.ordered) fmt::format_to(std::back_inserter(out), "label=\"{}\"", operands[e]);
                if (u.ordered && faded) out += ", ";
                if (faded) out += "style=dashed, color=gray55";
                out += "]";
            }
            out += ";\n";
        }
    }
    out += "}\n";
    return out;
}

}  // namespace kiv::rt
