// Hessian sparsity, colouring and the compressed Hessian entries of one output.
#include "kiv/graph.hpp"
#include "kiv/lib/color.hpp"
#include "rt/derive/plans.hpp"
#include "rt/reach.hpp"

namespace kiv::rt::detail {

namespace {

// Sets every (j, k) and (k, j) with j in a and k in b.
void add_product(std::vector<PatternRow>& pattern, const PatternRow& a, const PatternRow& b) {
    for (auto j = a.find_first(); j != PatternRow::npos; j = a.find_next(j)) pattern[j] |= b;
    for (auto k = b.find_first(); k != PatternRow::npos; k = b.find_next(k)) pattern[k] |= a;
}

}  // namespace

std::vector<PatternRow> hessian_pattern(const Arena& arena, NodeId output) {
    const std::size_t nsym = arena.names.size();
    const std::size_t n = static_cast<std::size_t>(output) + 1;
    std::vector<PatternRow> pattern(nsym, PatternRow(nsym));

    // The nodes the output needs, and how many of them use each one, so a
    // dependency set is released as soon as its last user has read it.
    const std::vector<bool> marked = reachable(arena, {&output, 1}, n);
    std::vector<std::uint32_t> users(n, 0);
    for (std::size_t i = 0; i < n; ++i)
        if (marked[i])
            for (NodeId k : operands(arena.nodes[i])) ++users[k];

    std::vector<PatternRow> dep(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!marked[i]) continue;
        const Node& node = arena.nodes[i];
        const Operands operand = operands(node);
        PatternRow& d = dep[i];
        d.resize(nsym);
        switch (info(node.op).curvature) {
            case Curvature::none: break;
            case Curvature::symbol: d.set(node.slot); break;
            case Curvature::linear:
                for (NodeId k : operand) d |= dep[k];
                break;
            case Curvature::product:
                d = dep[node.a] | dep[node.b];
                add_product(pattern, dep[node.a], dep[node.b]);
                break;
            case Curvature::quotient:
                d = dep[node.a] | dep[node.b];
                add_product(pattern, dep[node.a], dep[node.b]);
                add_product(pattern, dep[node.b], dep[node.b]);
                break;
            case Curvature::choice: d = dep[node.b] | dep[node.c]; break;
            case Curvature::general:
                for (NodeId k : operand) d |= dep[k];
                add_product(pattern, d, d);
                break;
        }
        for (NodeId k : operand)
            if (--users[k] == 0) PatternRow().swap(dep[k]);
    }
    return pattern;
}

HessianPlan hessian_plan(Arena& arena, NodeId output) {
    HessianPlan plan;
    plan.value = output;
    plan.partial = gradient_of(arena, output);
    const std::size_t nsym = arena.names.size();
    plan.coloring = color_columns(hessian_pattern(arena, output));
    plan.zero = arena.constant(0.0);

    const auto& cell = plan.coloring.cell;
    std::size_t entries = 0;
    for (std::uint64_t c : cell)
        if (c != kNone64) ++entries;
    plan.compressed.assign(entries, plan.zero);

    const std::size_t colors = nsym ? plan.coloring.scatter.size() / nsym : 0;
    for (std::size_t c = 0; c < colors; ++c) {
        Expr s = Expr::lit(0.0);
        bool first = true;
        for (std::size_t j = 0; j < nsym; ++j) {
            if (plan.coloring.color[j] != c) continue;
            const Expr g = Expr::graph(&arena, plan.partial[j]);
            s = first ? g : binary(Op::add, s, g);
            first = false;
        }
        const auto h = gradient_of(arena, node_in(arena, s));
        for (std::size_t k = 0; k < nsym; ++k) {
            const std::uint64_t e = cell[c * nsym + k];
            if (e != kNone64) plan.compressed[e] = h[k];
        }
    }
    return plan;
}

}  // namespace kiv::rt::detail
