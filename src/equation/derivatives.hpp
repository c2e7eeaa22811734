#pragma once
// The derivative plans of an equation's outputs, each built on first need
// and kept for the equation's life: the Jacobian pattern, the Hessian plans
// with their dense layouts, and the HVP, VJP and JVP records. From them come
// the output blocks of every kind's program, as the kind's row names them,
// and the program of the several-output Hessian.
#include <array>
#include <optional>
#include <vector>

#include "equation/kinds.hpp"
#include "kiv/builder.hpp"
#include "kiv/graph.hpp"
#include "rt/derive/plans.hpp"
#include "rt/derive/recover.hpp"
#include "rt/graph.hpp"

namespace kiv::rt {

// The output blocks of one kind's program, and what its graph carries besides.
struct ProgramBlocks {
    std::array<std::vector<NodeId>, 3> blocks;
    GraphExtras extras;
};

class Derivatives {
public:
    // Plans over the outputs `roots` of the arena; both outlive this. A
    // loaded equation's plans are never built on from each other (below).
    Derivatives(Arena& arena, const std::vector<NodeId>& roots, bool loaded) noexcept
        : arena_(arena), roots_(roots), loaded_(loaded) {}

    // The plans a graph file restores: both count as present, but Hessian
    // plans that are not one per output are built on first need instead.
    void restore(detail::JacobianPattern jacobian, std::vector<detail::HessianPlan> hessians);

    const detail::JacobianPattern& jacobian();
    const std::vector<detail::HessianPlan>& hessians();  // one per output
    const std::vector<detail::HessianLayout>& layouts();  // one per Hessian plan

    // The output blocks of kind's program, built from the plans its row
    // names; not_univariate for a kind of one output when there are several.
    ProgramBlocks blocks(Want kind);

    // The program of the Hessians of several outputs at one point: the
    // outputs, every plan's gradient, then each plan's compressed entries
    // followed by its zero node. Made once, interpreted only.
    const Graph<double>& several_hessians();

private:
    // The nodes of block content b, and what the graph needs to know of them.
    std::vector<NodeId> nodes_of(Block b, GraphExtras& extras);

    Arena& arena_;
    const std::vector<NodeId>& roots_;
    bool loaded_;
    std::optional<detail::JacobianPattern> jacobian_;
    std::optional<std::vector<detail::HessianPlan>> hessians_;
    std::optional<std::vector<detail::HessianLayout>> layouts_;
    std::optional<detail::HvpRecord> hvp_;
    std::optional<detail::ProductRecord> vjp_, jvp_;
    GraphPtr several_hessians_;
};

}  // namespace kiv::rt
