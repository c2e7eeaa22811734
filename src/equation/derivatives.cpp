#include "equation/derivatives.hpp"

#include <utility>

#include "kiv/refuse.hpp"

namespace kiv::rt {

void Derivatives::restore(detail::JacobianPattern jacobian, std::vector<detail::HessianPlan> hessians) {
    jacobian_ = std::move(jacobian);
    // A file may leave the Hessian plans out; then they are built on first need
    // like those of a new equation, rather than read as plans of no entries.
    if (hessians.size() == roots_.size()) hessians_ = std::move(hessians);
}

// Whichever of the two plans comes first sweeps for every output's gradient,
// and the other takes those gradients from it. Plans read from a file are not
// built on: a loaded equation's missing plans are swept from its outputs.
const detail::JacobianPattern& Derivatives::jacobian() {
    if (!jacobian_)
        jacobian_ = hessians_ && !loaded_ ? detail::jacobian_pattern_of_plans(arena_, *hessians_)
                                          : detail::jacobian_pattern(arena_, roots_);
    return *jacobian_;
}

const std::vector<detail::HessianPlan>& Derivatives::hessians() {
    if (!hessians_) {
        std::vector<detail::HessianPlan> plans;
        plans.reserve(roots_.size());
        for (std::size_t r = 0; r < roots_.size(); ++r)
            plans.push_back(jacobian_ && !loaded_ ? detail::hessian_plan_of_row(arena_, *jacobian_, r)
                                                  : detail::hessian_plan(arena_, roots_[r]));
        hessians_ = std::move(plans);
    }
    return *hessians_;
}

const std::vector<detail::HessianLayout>& Derivatives::layouts() {
    if (!layouts_) {
        std::vector<detail::HessianLayout> made;
        for (const auto& plan : hessians())
            made.push_back(detail::hessian_layout(plan.coloring.scatter, plan.coloring.cell, plan.partial.size()));
        layouts_ = std::move(made);
    }
    return *layouts_;
}

ProgramBlocks Derivatives::blocks(Want kind) {
    const KindRow& row = rt::kind(kind);
    if (row.several == Several::refused && roots_.size() != 1) py::refuse(errc::not_univariate);
    ProgramBlocks p;
    // In block order: a kind's derivatives are built, and their nodes
    // numbered, in the order of the blocks that hold them.
    for (std::size_t b = 0; b < 3; ++b) p.blocks[b] = nodes_of(row.blocks[b], p.extras);
    p.extras.seed_count = row.seed_count(arena_.names.size(), roots_.size());
    return p;
}

std::vector<NodeId> Derivatives::nodes_of(Block b, GraphExtras& extras) {
    switch (b) {
        case Block::none: return {};
        case Block::outputs: return roots_;
        case Block::jacobian: {
            const auto& jp = jacobian();
            extras.jacobian_rowptr = jp.pattern.rowptr;
            extras.jacobian_col = jp.pattern.col;
            extras.jacobian_columns = jp.pattern.columns;
            return jp.partial;
        }
        case Block::hessian: {
            const auto& plans = hessians();
            // No outputs: no plan, an empty block and no colours.
            if (plans.empty()) return {};
            extras.hessian_color = plans[0].coloring.color;
            extras.hessian_scatter = plans[0].coloring.scatter;
            extras.hessian_cell = plans[0].coloring.cell;
            return plans[0].compressed;
        }
        case Block::hvp:
            if (!hvp_) hvp_ = detail::hvp_record(arena_, roots_[0]);
            return hvp_->product;
        case Block::vjp:
            if (!vjp_) vjp_ = detail::vjp_record(arena_, roots_);
            return vjp_->product;
        case Block::jvp:
            if (!jvp_) jvp_ = detail::jvp_record(arena_, roots_);
            return jvp_->product;
    }
    return {};
}

const Graph<double>& Derivatives::several_hessians() {
    if (!several_hessians_) {
        const auto& plans = hessians();
        std::array<std::vector<NodeId>, 3> blocks;
        blocks[0] = roots_;
        for (const auto& plan : plans) {
            blocks[1].insert(blocks[1].end(), plan.partial.begin(), plan.partial.end());
            blocks[2].insert(blocks[2].end(), plan.compressed.begin(), plan.compressed.end());
            blocks[2].push_back(plan.zero);
        }
        GraphExtras extras;
        extras.snapshot = false;  // only ever interpreted
        several_hessians_ = make_graph(arena_, std::move(blocks), std::move(extras), true);
    }
    return *several_hessians_;
}

}  // namespace kiv::rt
