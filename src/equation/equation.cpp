/*
 * Puts the public Equation interface over one heap-held State, in which the options, derivative
 * plans, programs and last-value cache live. Most methods only forward: plan queries go to the
 * derivatives, program and kernel queries to the programs, which build what they lack on first
 * request. The programs read the same options record that callers can change, so replacing it also
 * means dropping what was built under the old one.
 */
#include "equation/equation.hpp"

#include <utility>

#include "equation/host_lock.hpp"
#include "equation/restored.hpp"
#include "equation/state.hpp"
#include "kiv/refuse.hpp"

namespace kiv::rt {

namespace {

// A loaded equation's options: a file carries no cache folder and no device.
jit::Options without_paths(jit::Options o) {
    o.cache_dir.clear();
    o.device.clear();
    return o;
}

}  // namespace

// Later initialisers read the member arena because the parameter has been moved from. The node
// count is taken before any derivative plan is requested.
Equation::State::State(ArenaPtr a, std::vector<NodeId> outputs, bool remember)
    : arena(std::move(a)),
      names(arena->names),
      roots(std::move(outputs)),
      model_nodes(static_cast<std::uint32_t>(arena->size())),
      derivatives(*arena, roots, false),
      programs(*arena, derivatives, options, {}),
      sweeps(remember) {}

Equation::State::State(Restored&& r, bool remember)
    : arena(std::make_shared<Arena>(std::move(r.symbols), std::move(r.nodes))),
      names(arena->names),
      roots(std::move(r.roots)),
      model_nodes(r.model_nodes),
      loaded(true),
      options(without_paths(std::move(r.options))),
      derivatives(*arena, roots, true),
      programs(*arena, derivatives, options, std::move(r.objects)),
      sweeps(remember) {
    // The initialisers moved other members out of r, so its plans are still intact here.
    derivatives.restore(std::move(r.jacobian), std::move(r.hessians));
}

Equation::Equation(ArenaPtr arena, std::vector<NodeId> outputs, bool remember)
    : s_(std::make_unique<State>(std::move(arena), std::move(outputs), remember)) {}
Equation::Equation(Restored&& r, bool remember) : s_(std::make_unique<State>(std::move(r), remember)) {}
// Moving hands over the pointer only: the State keeps its address, so the references its programs
// and derivatives hold stay valid.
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
bool Equation::remembers() const noexcept { return s_->sweeps.cache != nullptr; }

const detail::JacobianPattern& Equation::jacobian_plan() { return s_->derivatives.jacobian(); }
const std::vector<detail::HessianPlan>& Equation::hessian_plans() { return s_->derivatives.hessians(); }

// Divides the scatter length by the number of symbols, so 15 entries over 5 symbols give 3
// colours; the guard also prevents a division by zero.
std::uint64_t Equation::hessian_colors() {
    const auto& plans = s_->derivatives.hessians();
    if (plans.empty() || plans[0].coloring.color.empty()) return 0;
    return plans[0].coloring.scatter.size() / plans[0].coloring.color.size();
}

jit::Options& Equation::options() noexcept { return s_->options; }

// Equal options return early and keep every program and cached value.
void Equation::assign_options(const jit::Options& o) {
    if (o == s_->options) return;
    s_->options = o;
    s_->programs.reset();
    // A slot holder never waits for the host's lock, but it may hold a slot
    // while it evaluates: wait for it without holding ours.
    without_host_lock([&] { s_->sweeps.invalidate(); });
    // Zero points count nothing towards warm_points, but under COMPILE this already starts the
    // Jacobian's compilation if its kernel pays.
    if (s_->options.backend != jit::Backend::Interpret) s_->programs.acquire(Want::Jacobian, 0);
}

std::optional<std::string> Equation::device_status() const {
    if (s_->options.backend == jit::Backend::Device) py::refuse(errc::no_device);
    return std::nullopt;
}

// A snapshot made here goes to the caller only; the program held in the slot is unchanged.
GraphPtr Equation::program(Want want, bool snapshot) {
    GraphPtr held = s_->programs.acquire(want, 0)->graph;
    return !snapshot || held->has_snapshot() ? held : with_snapshot(*s_->arena, *held);
}

// Asking can itself build the program or collect a finished compilation, so the answer may change
// between calls.
bool Equation::uses_kernel(Want want) { return detail::holds_kernel(s_->programs.acquire(want, 0)); }
bool Equation::wait_for_kernel(Want want) { return s_->programs.wait_for_kernel(want); }
std::vector<StoredKernel> Equation::stored_kernels() { return s_->programs.stored_kernels(); }

}  // namespace kiv::rt
