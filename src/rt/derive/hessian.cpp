// Hessian sparsity, colouring and the compressed Hessian entries of one output.
#include <algorithm>

#include "kiv/graph.hpp"
#include "kiv/lib/color.hpp"
#include "rt/derive/plans.hpp"
#include "rt/reach.hpp"

namespace kiv::rt::detail {

namespace {

constexpr std::uint32_t kUnset = ~std::uint32_t{0};

// The pattern is propagated without a dense set per node: a node's dependency
// set is the union of its operands' and is only made (and kept) where a pair
// product needs it, by a walk down to the sets made before. Long linear sums
// then cost nothing, and memory follows the pattern's entries.
class PatternBuilder {
public:
    PatternBuilder(const Arena& arena, std::size_t nodes)
        : arena_(arena), nsym_(arena.names.size()), memo_(nodes, kUnset), visited_(nodes, 0), seen_(nsym_, 0) {}

    // The set of node v, made on first need.
    std::uint32_t set_of(NodeId v) {
        // A unary operation has its operand's set, itself: a chain of them
        // adds the square of one set once.
        std::vector<NodeId> chain;
        for (; memo_[v] == kUnset && unary(v); v = arena_.nodes[v].a) chain.push_back(v);
        const std::uint32_t set = memo_[v] != kUnset ? memo_[v] : make_set(v);
        for (NodeId u : chain) memo_[u] = set;
        return set;
    }

private:
    bool unary(NodeId v) const {
        const Op op = arena_.nodes[v].op;
        return arity(op) == 1 && info(op).curvature != Curvature::none;
    }

    std::uint32_t make_set(NodeId v) {
        ++stamp_;
        std::vector<std::uint32_t> ids;
        std::vector<NodeId> stack{v};
        visited_[v] = stamp_;
        while (!stack.empty()) {
            const NodeId u = stack.back();
            stack.pop_back();
            if (u != v && memo_[u] != kUnset) {
                for (std::uint32_t j : sets_[memo_[u]].ids) take(ids, j);
                continue;
            }
            const Node& n = arena_.nodes[u];
            switch (info(n.op).curvature) {
                case Curvature::none: break;
                case Curvature::symbol: take(ids, n.slot); break;
                case Curvature::choice:
                    push(stack, n.b);
                    push(stack, n.c);
                    break;
                default:
                    for (NodeId k : operands(n)) push(stack, k);
                    break;
            }
        }
        std::sort(ids.begin(), ids.end());
        sets_.push_back({std::move(ids), false});
        return memo_[v] = static_cast<std::uint32_t>(sets_.size() - 1);
    }

public:
    // Sets every (j, k) and (k, j) with j in set a and k in set b.
    void add_product(std::uint32_t a, std::uint32_t b) {
        if (a == b) {
            if (sets_[a].clique) return;
            sets_[a].clique = true;
        }
        for (std::uint32_t j : sets_[a].ids)
            for (std::uint32_t k : sets_[b].ids) {
                pairs_.push_back(std::uint64_t{j} << 32 | k);
                pairs_.push_back(std::uint64_t{k} << 32 | j);
            }
        // Repeated pairs are folded now and then, so memory stays a small
        // multiple of the entries.
        if (pairs_.size() > limit_) {
            fold();
            limit_ = std::max(limit_, 2 * pairs_.size());
        }
    }

    CsrPattern finish() {
        fold();
        CsrPattern out;
        out.row_start.assign(nsym_ + 1, 0);
        out.cols.reserve(pairs_.size());
        for (std::uint64_t p : pairs_) {
            ++out.row_start[(p >> 32) + 1];
            out.cols.push_back(static_cast<std::uint32_t>(p));
        }
        for (std::size_t k = 0; k < nsym_; ++k) out.row_start[k + 1] += out.row_start[k];
        return out;
    }

private:
    void take(std::vector<std::uint32_t>& ids, std::uint32_t j) {
        if (seen_[j] == stamp_) return;
        seen_[j] = stamp_;
        ids.push_back(j);
    }
    void push(std::vector<NodeId>& stack, NodeId k) {
        if (visited_[k] == stamp_) return;
        visited_[k] = stamp_;
        stack.push_back(k);
    }
    void fold() {
        std::sort(pairs_.begin(), pairs_.end());
        pairs_.erase(std::unique(pairs_.begin(), pairs_.end()), pairs_.end());
    }

    struct Set {
        std::vector<std::uint32_t> ids;
        bool clique;  // its square has been added
    };
    const Arena& arena_;
    std::size_t nsym_;
    std::vector<std::uint32_t> memo_;  // node -> set, or kUnset
    std::vector<Set> sets_;
    std::vector<std::uint32_t> visited_, seen_;  // stamps by node, by symbol
    std::uint32_t stamp_ = 0;
    std::vector<std::uint64_t> pairs_;  // row << 32 | column
    std::size_t limit_ = std::size_t{1} << 20;
};

}  // namespace

CsrPattern hessian_pattern(const Arena& arena, NodeId output) {
    const std::size_t n = static_cast<std::size_t>(output) + 1;
    const std::vector<bool> marked = reachable(arena, {&output, 1}, n);

    // Whether each node depends on any symbol: a product with a constant
    // factor adds no pair and needs no set.
    std::vector<bool> depends(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        if (!marked[i]) continue;
        const Node& node = arena.nodes[i];
        switch (info(node.op).curvature) {
            case Curvature::none: break;
            case Curvature::symbol: depends[i] = true; break;
            case Curvature::choice: depends[i] = depends[node.b] || depends[node.c]; break;
            default:
                for (NodeId k : operands(node)) depends[i] = depends[i] || depends[k];
                break;
        }
    }

    PatternBuilder b(arena, n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!marked[i] || !depends[i]) continue;
        const Node& node = arena.nodes[i];
        switch (info(node.op).curvature) {
            case Curvature::product:
                if (depends[node.a] && depends[node.b]) b.add_product(b.set_of(node.a), b.set_of(node.b));
                break;
            case Curvature::quotient:
                if (depends[node.a] && depends[node.b]) b.add_product(b.set_of(node.a), b.set_of(node.b));
                if (depends[node.b]) b.add_product(b.set_of(node.b), b.set_of(node.b));
                break;
            case Curvature::general: {
                const std::uint32_t d = b.set_of(static_cast<NodeId>(i));
                b.add_product(d, d);
                break;
            }
            default: break;
        }
    }
    return b.finish();
}

namespace {

// The plan of output whose gradient (one node per symbol) is partial.
HessianPlan plan_on(Arena& arena, NodeId output, std::vector<NodeId> partial) {
    HessianPlan plan;
    plan.value = output;
    plan.partial = std::move(partial);
    const std::size_t nsym = arena.names.size();
    plan.coloring = color_columns(hessian_pattern(arena, output));
    plan.zero = arena.constant(0.0);

    const auto& cell = plan.coloring.cell;
    std::size_t entries = 0;
    for (std::uint64_t c : cell)
        if (c != kNone64) ++entries;
    plan.compressed.assign(entries, plan.zero);

    const std::size_t colors = nsym ? plan.coloring.scatter.size() / nsym : 0;
    // The columns of each colour in ascending order, found in one pass.
    std::vector<std::uint64_t> start(colors + 1, 0);
    for (std::uint64_t c : plan.coloring.color) ++start[c + 1];
    for (std::size_t c = 0; c < colors; ++c) start[c + 1] += start[c];
    std::vector<std::uint32_t> members(nsym);
    {
        std::vector<std::uint64_t> fill(start.begin(), start.end() - 1);
        for (std::uint32_t j = 0; j < nsym; ++j) members[fill[plan.coloring.color[j]]++] = j;
    }
    ReverseSweep sweep(arena);
    for (std::size_t c = 0; c < colors; ++c) {
        Expr s = Expr::lit(0.0);
        for (auto m = start[c]; m < start[c + 1]; ++m) {
            const Expr g = Expr::graph(&arena, plan.partial[members[m]]);
            s = m == start[c] ? g : binary(Op::add, s, g);
        }
        for (const SparseEntry& h : sweep.gradient(node_in(arena, s))) {
            const std::uint64_t e = cell[c * nsym + h.slot];
            if (e != kNone64) plan.compressed[e] = h.node;
        }
    }
    return plan;
}

}  // namespace

HessianPlan hessian_plan(Arena& arena, NodeId output) { return plan_on(arena, output, gradient_of(arena, output)); }

HessianPlan hessian_plan_of_row(Arena& arena, const JacobianPattern& jacobian, std::size_t row) {
    const SparsePattern& p = jacobian.pattern;
    std::vector<NodeId> partial(arena.names.size(), arena.constant(0.0));
    for (std::uint64_t k = p.rowptr[row]; k < p.rowptr[row + 1]; ++k) partial[p.col[k]] = jacobian.partial[k];
    return plan_on(arena, jacobian.value[row], std::move(partial));
}

}  // namespace kiv::rt::detail
