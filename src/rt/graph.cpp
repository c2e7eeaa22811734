#include "rt/graph.hpp"

#include <algorithm>
#include <iterator>

#include <boost/graph/compressed_sparse_row_graph.hpp>

#include "rt/reach.hpp"

namespace kiv::rt {

std::array<NodeId, 3> Graph<double>::operands_of(NodeId i) const {
    std::array<NodeId, 3> out{kNoNode, kNoNode, kNoNode};
    for (auto [e, end] = boost::out_edges(std::uint64_t{i}, operands); e != end; ++e)
        out[operands[*e]] = static_cast<NodeId>(boost::target(*e, operands));
    return out;
}

bool fused_form(const Arena& arena, NodeId node, detail::Instruction& out) {
    const Node& n = arena[node];
    if (n.op != Op::add) return false;
    for (int k = 0; k < 2; ++k) {
        const NodeId operand = k == 0 ? n.a : n.b;
        const NodeId other = k == 0 ? n.b : n.a;
        const Node& o = arena[operand];
        NodeId mul = kNoNode;
        std::uint8_t negate = 0;
        if (o.op == Op::mul) {
            mul = operand;
        } else if (o.op == Op::neg && arena[o.a].op == Op::mul) {
            mul = o.a;
            negate = 1;
        }
        if (mul == kNoNode) continue;
        out = detail::Instruction{node, arena[mul].a, arena[mul].b, other, negate};
        return true;
    }
    return false;
}

namespace {

// The operand edges of the first nodes of the arena in source order, made as they are
// read, so the graph is built without a list of them: (node, operand) pairs and
// the operand positions would cost as much again as the graph itself.
class OperandEdges {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::pair<std::uint64_t, std::uint64_t>;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    OperandEdges(const Arena& arena, std::size_t node, std::size_t end) : arena_(&arena), node_(node), end_(end) {
        settle();
    }

    reference operator*() const noexcept { return edge_; }
    pointer operator->() const noexcept { return &edge_; }
    std::uint32_t position() const noexcept { return position_; }
    OperandEdges& operator++() {
        ++position_;
        settle();
        return *this;
    }
    bool operator==(const OperandEdges& o) const noexcept { return node_ == o.node_ && position_ == o.position_; }

private:
    // Moves to the next existing edge from the current (node, position) on.
    void settle() {
        for (; node_ < end_; ++node_, position_ = 0) {
            const Operands ops = operands(arena_->nodes[node_]);
            if (position_ < ops.count) {
                edge_ = {node_, ops.id[position_]};
                return;
            }
        }
        position_ = 0;
    }

    const Arena* arena_;
    std::size_t node_, end_;
    std::uint32_t position_ = 0;
    value_type edge_{};
};

// The operand position of the edge an OperandEdges stands on, read in step with it.
class EdgePositions {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::uint32_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = value_type;

    EdgePositions(const Arena& arena, std::size_t end) : edges_(arena, 0, end) {}
    value_type operator*() const noexcept { return edges_.position(); }
    EdgePositions& operator++() {
        ++edges_;
        return *this;
    }
    EdgePositions operator++(int) {
        EdgePositions before = *this;
        ++edges_;
        return before;
    }

private:
    OperandEdges edges_;
};

// Fills nodes and operands from the arena's first g.arena_nodes nodes.
void take_snapshot(const Arena& arena, Graph<double>& g) {
    const auto n = static_cast<std::size_t>(g.arena_nodes);
    g.nodes.resize(n);
    std::uint64_t edge_count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Node& node = arena.nodes[i];
        g.nodes[i] = NodeSummary{node.op, node.value, node.slot};
        edge_count += operands(node).count;
    }
    // The count sizes the graph's arrays exactly: grown by doubling, they
    // would hold up to twice the edges.
    g.operands = OperandGraph(boost::edges_are_sorted, OperandEdges(arena, 0, n), OperandEdges(arena, n, n),
                              EdgePositions(arena, n), n, edge_count);
}

// Which of the first n nodes get a step: every live one, or with contraction
// those the fused forms leave. Ascending, they are the program's instructions.
std::vector<bool> kept_nodes(const Arena& arena, std::size_t n, const std::vector<bool>& live,
                             const std::vector<NodeId>& outputs, bool contract) {
    if (!contract) return live;
    std::vector<bool> keep(n, false);
    for (NodeId o : outputs) keep[o] = true;
    for (std::size_t i = n; i-- > 0;) {
        if (!keep[i]) continue;
        detail::Instruction f;
        if (fused_form(arena, static_cast<NodeId>(i), f)) {
            keep[f.a] = keep[f.b] = keep[f.c] = true;
        } else {
            for (NodeId operand : operands(arena.nodes[i])) keep[operand] = true;
        }
    }
    return keep;
}

// A kept node's instruction; its fused form is found again here rather than
// kept for every node of the arena.
detail::Instruction instruction_of(const Arena& arena, NodeId i, bool contract) {
    detail::Instruction ins;
    if (contract) fused_form(arena, i, ins);
    ins.node = i;
    return ins;
}

// The execution form of a kept node's instruction: operands as the registers
// of the steps that write them (reg, by node), inputs and constants inline.
detail::Step step_of(const Node& node, const detail::Instruction& ins, const std::vector<std::uint32_t>& reg,
                     std::uint32_t nsym) {
    detail::Step s;
    s.op = node.op;
    if (ins.a != kNoNode) {
        s.kind = ins.negate ? detail::StepKind::Fnma : detail::StepKind::Fma;
        s.x = reg[ins.a];
        s.y = reg[ins.b];
        s.z = reg[ins.c];
    } else if (node.op == Op::constant) {
        s.set_constant(node.value);
    } else if (node.op == Op::var) {
        s.x = node.slot;
    } else if (node.op == Op::seed) {
        s.x = nsym + node.slot;
    } else {
        s.x = reg[node.a];
        if (node.b != kNoNode) s.y = reg[node.b];
        if (node.c != kNoNode) s.z = reg[node.c];
    }
    return s;
}

// The live nodes in ascending order.
std::vector<NodeId> order_of(const std::vector<bool>& live) {
    std::vector<NodeId> order(static_cast<std::size_t>(std::count(live.begin(), live.end(), true)));
    std::size_t k = 0;
    for (std::size_t i = 0; i < live.size(); ++i)
        if (live[i]) order[k++] = static_cast<NodeId>(i);
    return order;
}

}  // namespace

GraphPtr with_snapshot(const Arena& arena, const Graph<double>& g) {
    auto out = std::make_shared<Graph<double>>(g);
    const auto n = static_cast<std::size_t>(g.arena_nodes);
    take_snapshot(arena, *out);
    out->live = reachable(arena, out->outputs, n);
    out->order = order_of(out->live);
    // Without a fused step, contracting or not keeps the same nodes.
    const bool contract = std::any_of(g.steps.begin(), g.steps.end(),
                                      [](const detail::Step& s) { return s.kind != detail::StepKind::Plain; });
    const std::vector<bool> keep = kept_nodes(arena, n, out->live, out->outputs, contract);
    out->instructions.reserve(g.steps.size());
    for (NodeId i : out->order)
        if (keep[i]) out->instructions.push_back(instruction_of(arena, i, contract));
    return out;
}

GraphPtr make_graph(const Arena& arena, std::array<std::vector<NodeId>, 3> blocks, GraphExtras extras,
                    bool contract) {
    auto g = std::make_shared<Graph<double>>();
    const std::size_t n = arena.size();
    g->arena_nodes = n;

    if (extras.snapshot) take_snapshot(arena, *g);

    for (int b = 0; b < 3; ++b) {
        g->block_sizes[b] = blocks[b].size();
        g->outputs.insert(g->outputs.end(), blocks[b].begin(), blocks[b].end());
    }
    g->hessian_color = std::move(extras.hessian_color);
    g->hessian_scatter = std::move(extras.hessian_scatter);
    g->hessian_cell = std::move(extras.hessian_cell);
    g->jacobian_rowptr = std::move(extras.jacobian_rowptr);
    g->jacobian_col = std::move(extras.jacobian_col);
    g->jacobian_columns = extras.jacobian_columns;
    g->names = arena.names;
    g->seed_count = extras.seed_count;

    std::vector<bool> live = reachable(arena, g->outputs, n);
    const std::vector<bool> keep = kept_nodes(arena, n, live, g->outputs, contract);
    const auto kept = static_cast<std::size_t>(std::count(keep.begin(), keep.end(), true));
    if (extras.snapshot) g->instructions.reserve(kept);
    g->steps.reserve(kept);

    std::vector<std::uint32_t> reg(n, 0);
    for (std::size_t k = 0; k < n; ++k) {
        if (!keep[k]) continue;
        const auto i = static_cast<NodeId>(k);
        const detail::Instruction ins = instruction_of(arena, i, contract);
        reg[i] = static_cast<std::uint32_t>(g->steps.size());
        if (extras.snapshot) g->instructions.push_back(ins);

        g->steps.push_back(step_of(arena.nodes[i], ins, reg, static_cast<std::uint32_t>(g->names.size())));
    }
    if (extras.snapshot) {
        g->order = order_of(live);
        g->live = std::move(live);
    }
    g->output_registers.reserve(g->outputs.size());
    for (NodeId o : g->outputs) g->output_registers.push_back(reg[o]);
    return g;
}

}  // namespace kiv::rt
