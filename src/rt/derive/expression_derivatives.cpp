#include "rt/derive/expression_derivatives.hpp"

#include <algorithm>
#include <utility>

#include "rt/derive/plans.hpp"

namespace kiv::rt::detail {

namespace {

// The chosen symbols by ordinal: lays a sweep's entries (in ordinal order)
// out in the order of wrt.
class Columns {
public:
    Columns(const Arena& arena, std::span<const NodeId> wrt) : count_(wrt.size()) {
        by_slot_.reserve(wrt.size());
        for (std::size_t j = 0; j < wrt.size(); ++j) by_slot_.emplace_back(arena[wrt[j]].slot, j);
        std::sort(by_slot_.begin(), by_slot_.end());
    }

    std::vector<NodeId> row(const std::vector<SparseEntry>& entries, NodeId zero) const {
        std::vector<NodeId> out(count_, zero);
        auto e = entries.begin();
        for (const auto& [slot, j] : by_slot_) {
            while (e != entries.end() && e->slot < slot) ++e;
            if (e != entries.end() && e->slot == slot) out[j] = e->node;
        }
        return out;
    }

private:
    std::size_t count_;
    std::vector<std::pair<std::uint32_t, std::size_t>> by_slot_;
};

std::vector<NodeId> gradient_in(Arena& arena, ReverseSweep& sweep, const Columns& columns, NodeId f) {
    const Adjoint one{f, arena.constant(1.0)};
    const auto& entries = sweep.pullback({&one, 1});
    return columns.row(entries, sweep.zero());
}

}  // namespace

NodeRows jacobian_wrt(Arena& arena, std::span<const NodeId> fs, std::span<const NodeId> wrt) {
    // The zero node first and one sweep per output, as the equation's Jacobian
    // pattern is built, so the nodes come in the same order.
    arena.constant(0.0);
    const Columns columns(arena, wrt);
    ReverseSweep sweep(arena);
    NodeRows rows;
    rows.reserve(fs.size());
    for (NodeId f : fs) rows.push_back(gradient_in(arena, sweep, columns, f));
    return rows;
}

std::vector<NodeId> gradient_wrt(Arena& arena, NodeId f, std::span<const NodeId> wrt) {
    return std::move(jacobian_wrt(arena, {&f, 1}, wrt).front());
}

NodeRows hessian_wrt(Arena& arena, NodeId f, std::span<const NodeId> wrt) {
    const std::vector<NodeId> g = gradient_wrt(arena, f, wrt);
    const Columns columns(arena, wrt);
    ReverseSweep sweep(arena);
    NodeRows rows;
    rows.reserve(wrt.size());
    for (std::size_t j = 0; j < wrt.size(); ++j) {
        rows.push_back(gradient_in(arena, sweep, columns, g[j]));
        for (std::size_t k = 0; k < j; ++k) rows[j][k] = rows[k][j];
    }
    return rows;
}

std::vector<NodeId> jvp_wrt(Arena& arena, std::span<const NodeId> fs, std::span<const NodeId> wrt,
                            std::span<const NodeId> v) {
    std::vector<NodeId> tangent(arena.names.size(), kNoNode);
    for (std::size_t j = 0; j < wrt.size(); ++j) {
        NodeId& t = tangent[arena[wrt[j]].slot];
        t = t == kNoNode ? v[j] : arena.make_node(Op::add, t, v[j]);
    }
    return tangents_along(arena, {fs.begin(), fs.end()}, tangent);
}

std::vector<NodeId> vjp_wrt(Arena& arena, std::span<const NodeId> fs, std::span<const NodeId> wrt,
                            std::span<const NodeId> w) {
    // The equation's VJP program reaches output i through seed i, from the
    // highest seed down: the adjoints are given in that order.
    std::vector<Adjoint> start;
    start.reserve(fs.size());
    for (std::size_t i = fs.size(); i-- > 0;) start.push_back({fs[i], w[i]});
    const Columns columns(arena, wrt);
    ReverseSweep sweep(arena);
    const auto& entries = sweep.pullback(start);
    return columns.row(entries, sweep.zero());
}

std::vector<NodeId> hvp_wrt(Arena& arena, NodeId f, std::span<const NodeId> wrt, std::span<const NodeId> v) {
    const std::vector<NodeId> g = gradient_wrt(arena, f, wrt);
    return vjp_wrt(arena, g, wrt, v);
}

}  // namespace kiv::rt::detail
