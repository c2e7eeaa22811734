/*
 * Describes an equation for people: a one-line repr, the step count of a compiled program, and a
 * Graphviz drawing of the Jacobian graph. The drawing first turns each graph node into a label, a
 * shape and two flags, then leaves the layout of edges and the choice of scope to to_dot.
 */
#include "py/introspection.hpp"

#include <fmt/format.h>

#include "kiv/lib/dot.hpp"
#include "py/listing.hpp"
#include "py/shortest.hpp"

namespace kiv::py {

std::string equation_repr(const PyEquation& eq) {
    const auto m = eq.outputs();
    return fmt::format("<kiv.Equation ({}) -> {} output{}>", listed(eq.names(), [](const std::string& name) -> const std::string& { return name; }), m, m == 1 ? "" : "s");
}

std::uint64_t program_steps(PyEquation& eq, rt::Want want) {
    return eq.program(want)->steps.size();
}

std::string equation_dot(PyEquation& eq, bool all) {
    const rt::GraphPtr graph = eq.program(rt::Want::Jacobian, true);
    const rt::Graph<double>& g = *graph;
    // Flags by node id, so the loop below needs no search through the outputs; a node returned as
    // two outputs is simply marked twice.
    std::vector<bool> output(g.nodes.size(), false);
    for (rt::NodeId o : g.outputs) output[o] = true;
    std::vector<rt::DotNode> nodes(g.nodes.size());
    for (std::size_t i = 0; i < g.nodes.size(); ++i) {
        const rt::NodeSummary& n = g.nodes[i];
        rt::DotNode& d = nodes[i];
        // A leaf shows what it holds, every operation its row's label.
        if (n.op == rt::Op::constant)
            d.label = fmt::format("{}: {}", i, shortest(n.value));
        else if (n.op == rt::Op::var)
            d.label = fmt::format("{}: {}", i, n.slot < g.names.size() ? g.names[n.slot] : std::string("?"));
        else if (n.op == rt::Op::seed)
            d.label = fmt::format("{}: v[{}]", i, n.slot);
        else
            d.label = fmt::format("{}: {}", i, rt::info(n.op).label);
        const auto r = rt::arity(n.op);
        // Being an output outranks being a leaf: a model that returns x itself draws x as a double
        // octagon, not a box.
        d.shape = output[i] ? "doubleoctagon" : (r == 0 ? "box" : "ellipse");
        d.live = g.live[i];
        // Operand order is worth showing only where swapping the operands changes the result.
        d.ordered = r >= 2 && !rt::info(n.op).commutative;
    }
    return rt::to_dot(g.operands, nodes, all ? rt::Scope::All : rt::Scope::Program);
}

}  // namespace kiv::py
