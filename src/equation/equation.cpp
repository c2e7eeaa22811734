#include "equation/equation.hpp"

#include "equation/restored.hpp"
#include "equation/state.hpp"

namespace kiv::rt {

Equation::Equation(ArenaPtr arena, std::vector<NodeId> outputs, bool remember)
    : s_(std::make_unique<State>(remember)) {
    s_->arena = std::move(arena);
    s_->roots = std::move(outputs);
    s_->names = s_->arena->names;
    s_->model_nodes = static_cast<std::uint32_t>(s_->arena->size());
}

Equation::Equation(Restored&& r, bool remember) : s_(std::make_unique<State>(remember)) {
    s_->arena = std::make_shared<Arena>(std::move(r.symbols), std::move(r.nodes));
    s_->names = s_->arena->names;
    s_->roots = std::move(r.roots);
    s_->jacobian = std::move(r.jacobian);
    // A file may leave the Hessian plans out; then they are built on first need
    // like those of a new equation, rather than read as plans of no entries.
    if (r.hessians.size() == s_->roots.size()) s_->hessians = std::move(r.hessians);
    s_->options = std::move(r.options);
    s_->options.cache_dir.clear();
    s_->options.device.clear();
    s_->objects = std::move(r.objects);
    s_->model_nodes = r.model_nodes;
    s_->loaded = true;
}

Equation::Equation(Equation&&) noexcept = default;
Equation& Equation::operator=(Equation&&) noexcept = default;
Equation::~Equation() = default;

const std::vector<std::string>& Equation::names() const noexcept { return s_->names; }
std::size_t Equation::arity() const noexcept { return s_->arena->names.size(); }
std::size_t Equation::outputs() const noexcept { return s_->roots.size(); }
const std::vector<NodeId>& Equation::roots() const noexcept { return s_->roots; }
const Arena& Equation::arena() const noexcept { return *s_->arena; }
std::uint32_t Equation::model_nodes() const noexcept { return s_->model_nodes; }
bool Equation::loaded() const noexcept { return s_->loaded; }
bool Equation::remembers() const noexcept { return s_->cache != nullptr; }

const detail::JacobianPattern& Equation::jacobian_plan() { return s_->jacobian_plan(); }
const std::vector<detail::HessianPlan>& Equation::hessian_plans() { return s_->hessian_plans(); }

std::uint64_t Equation::hessian_colors() {
    const auto& plans = s_->hessian_plans();
    if (plans.empty() || plans[0].coloring.color.empty()) return 0;
    return plans[0].coloring.scatter.size() / plans[0].coloring.color.size();
}

// Whichever of the two plans comes first sweeps for every output's gradient,
// and the other takes those gradients from it. Plans read from a file are not
// built on: a loaded equation's missing plans are swept from its outputs.
const detail::JacobianPattern& Equation::State::jacobian_plan() {
    if (!jacobian)
        jacobian = hessians && !loaded ? detail::jacobian_pattern_of_plans(*arena, *hessians)
                                       : detail::jacobian_pattern(*arena, roots);
    return *jacobian;
}

const std::vector<detail::HessianPlan>& Equation::State::hessian_plans() {
    if (!hessians) {
        std::vector<detail::HessianPlan> plans;
        plans.reserve(roots.size());
        for (std::size_t r = 0; r < roots.size(); ++r)
            plans.push_back(jacobian && !loaded ? detail::hessian_plan_of_row(*arena, *jacobian, r)
                                                : detail::hessian_plan(*arena, roots[r]));
        hessians = std::move(plans);
    }
    return *hessians;
}

const std::vector<detail::HessianLayout>& Equation::State::hessian_layouts() {
    if (!layouts) {
        std::vector<detail::HessianLayout> made;
        for (const auto& plan : hessian_plans())
            made.push_back(detail::hessian_layout(plan.coloring.scatter, plan.coloring.cell, plan.partial.size()));
        layouts = std::move(made);
    }
    return *layouts;
}

}  // namespace kiv::rt
