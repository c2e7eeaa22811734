#pragma once
// The equation: a fixed list of outputs over the symbols of one arena, and
// everything derived from it on demand (derivative plans, one program and
// perhaps one kernel per result kind, the last-value cache). Its state is its
// own; callers see this interface only.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "equation/request.hpp"
#include "equation/stored_kernel.hpp"
#include "kiv/builder.hpp"
#include "kiv/graph.hpp"
#include "kiv/options.hpp"
#include "kiv/want.hpp"

namespace kiv::rt {

namespace detail {
struct JacobianPattern;
struct HessianPlan;
}  // namespace detail

struct Restored;

class Equation {
public:
    // A new equation over outputs of the arena, which it shares: neither
    // copied nor sealed here (the first program build seals it).
    Equation(ArenaPtr arena, std::vector<NodeId> outputs, bool remember);
    // An equation restored from a graph file, in an arena of its own, sealed.
    Equation(Restored&& restored, bool remember);
    Equation(Equation&&) noexcept;
    Equation& operator=(Equation&&) noexcept;
    ~Equation();

    // The definition.
    const std::vector<std::string>& names() const noexcept;  // the symbols when made, in symbol order
    std::size_t arity() const noexcept;                       // the arena's symbol count now
    std::size_t outputs() const noexcept;
    const std::vector<NodeId>& roots() const noexcept;
    const Arena& arena() const noexcept;
    std::uint32_t model_nodes() const noexcept;
    bool loaded() const noexcept;
    // Whether it keeps a last-value cache.
    bool remembers() const noexcept;

    // Derivative plans, built on first use.
    const detail::JacobianPattern& jacobian_plan();
    const std::vector<detail::HessianPlan>& hessian_plans();
    // Colours of the first output's Hessian (0 without outputs or symbols).
    std::uint64_t hessian_colors();

    // The options record itself: a change is seen by the next request.
    jit::Options& options() noexcept;
    // Replaces the options: programs, kernels and the cache start over.
    void assign_options(const jit::Options& o);
    // None, or refused (no_device) under the DEVICE backend.
    std::optional<std::string> device_status() const;

    // The kind's program graph, built on first need; with snapshot, one that
    // keeps its snapshot of the arena, as drawing needs.
    GraphPtr program(Want want, bool snapshot = false);
    // Whether the kind's program now runs machine code.
    bool uses_kernel(Want want);
    // Waits, with the host's lock released, for the kind's compilation in
    // progress; whether the kind then runs machine code.
    bool wait_for_kernel(Want want);
    // The kernels compiled so far, to be saved with the equation.
    std::vector<StoredKernel> stored_kernels();

    // Refuses a kind this equation cannot answer, before any argument is
    // read: an HVP needs exactly one output.
    void check_kind(Want want) const;
    // A method call at n points (seed_points: those of its direction or
    // weights, which must agree): acquires the program, states the results.
    Request prepare(Want want, std::uint64_t n, bool batched, std::uint64_t seed_points);
    Request prepare(Want want, std::uint64_t n, bool batched) { return prepare(want, n, batched, n); }
    // A bound call: results are always arrays, the value, the Jacobian and
    // (for HESSIAN) the Hessian; the kinds that read seeds are refused when run.
    Request prepare_bound(Want want, std::uint64_t n, bool batched);
    // Fills the results (one pointer per shape of the request) from the input
    // columns: the symbols', then the seeds'.
    void run(Request& request, std::span<const double* const> inputs, std::span<double* const> results);

    // Sparse results at one point. The patterns: the Jacobian's structural
    // non-zeros (outputs x symbols) and, for one output only (not_univariate
    // otherwise), the Hessian's in both triangles.
    SparseShape jacobian_sparsity();
    SparseShape hessian_sparsity();
    // Checks the point's column count and fills values (one per entry of the
    // kind's pattern) from the symbols' columns of one point; want is
    // Jacobian or Hessian. The sweep runs without the host's lock.
    void run_sparse(Want want, std::span<const double* const> inputs, double* values);

private:
    class State;
    std::unique_ptr<State> s_;
};

}  // namespace kiv::rt
