#include "rt/graph.hpp"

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

GraphPtr make_graph(const Arena& arena, std::array<std::vector<NodeId>, 3> blocks, GraphExtras extras,
                    bool contract) {
    auto g = std::make_shared<Graph<double>>();
    const std::size_t n = arena.size();

    g->nodes.resize(n);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
    std::vector<std::uint32_t> props;
    edges.reserve(n * 2);
    props.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        const Node& node = arena.nodes[i];
        g->nodes[i] = NodeSummary{node.op, node.value, node.slot};
        std::uint32_t k = 0;
        for (NodeId operand : operands(node)) {
            edges.emplace_back(i, operand);
            props.push_back(k++);
        }
    }
    g->operands = OperandGraph(boost::edges_are_sorted, edges.begin(), edges.end(), props.begin(), n);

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

    g->live = reachable(arena, g->outputs, n);
    for (std::size_t i = 0; i < n; ++i)
        if (g->live[i]) g->order.push_back(static_cast<NodeId>(i));

    // Which nodes get a step, and in which form.
    std::vector<detail::Instruction> form(n);
    std::vector<bool> keep(n, false);
    if (!contract) {
        keep = g->live;
    } else {
        for (NodeId o : g->outputs) keep[o] = true;
        for (std::size_t i = n; i-- > 0;) {
            if (!keep[i]) continue;
            detail::Instruction f;
            if (fused_form(arena, static_cast<NodeId>(i), f)) {
                form[i] = f;
                keep[f.a] = keep[f.b] = keep[f.c] = true;
            } else {
                for (NodeId operand : operands(arena.nodes[i])) keep[operand] = true;
            }
        }
    }

    std::vector<std::uint32_t> reg(n, 0);
    for (NodeId i : g->order) {
        if (!keep[i]) continue;
        detail::Instruction ins = form[i];
        ins.node = i;
        const auto r = static_cast<std::uint32_t>(g->instructions.size());
        reg[i] = r;
        g->instructions.push_back(ins);

        const Node& node = arena.nodes[i];
        detail::Step s;
        s.op = node.op;
        if (ins.a != kNoNode) {
            s.kind = ins.negate ? detail::StepKind::Fnma : detail::StepKind::Fma;
            s.x = reg[ins.a];
            s.y = reg[ins.b];
            s.z = reg[ins.c];
        } else if (node.op == Op::constant) {
            s.k = node.value;
        } else if (node.op == Op::var) {
            s.x = node.slot;
        } else if (node.op == Op::seed) {
            s.x = static_cast<std::uint32_t>(g->names.size()) + node.slot;
        } else {
            s.x = reg[node.a];
            if (node.b != kNoNode) s.y = reg[node.b];
            if (node.c != kNoNode) s.z = reg[node.c];
        }
        g->steps.push_back(s);
    }
    g->output_registers.reserve(g->outputs.size());
    for (NodeId o : g->outputs) g->output_registers.push_back(reg[o]);
    return g;
}

}  // namespace kiv::rt
