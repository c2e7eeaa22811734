#pragma once
// The state behind Equation, seen only by the equation's own files.
#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "equation/equation.hpp"
#include "equation/host_lock.hpp"
#include "kiv/lib/jit.hpp"
#include "rt/cache/caching.hpp"
#include "rt/derive/plans.hpp"
#include "rt/derive/recover.hpp"
#include "rt/interp/interpret.hpp"
#include "rt/interp/program.hpp"

namespace kiv::rt {

// One result kind's program and its compilation.
struct KernelSlot {
    detail::CompiledPtr program;
    std::optional<jit::KernelFuture> pending;
    jit::Level pending_level = jit::Level::O0;
    std::uint64_t counted = 0;
    bool decided = false;
};

// The output columns of a sparse request, kept between calls so a call that
// fills the same values array builds nothing.
struct SparseColumns {
    std::vector<double> scratch;  // values, gradient and (when gathered) Hessian entries
    std::vector<double*> block[3];
    const double* values = nullptr;  // the array block 1 or 2 points into
};

// Work below this many instruction-points (instructions times points) runs
// with the host's lock held. Letting the interpreter lock go and taking it back
// costs 50 to 70 ns uncontended (measured here), and far more when another
// thread runs Python meanwhile (a one-step call with a busy thread beside it:
// 2.2 us released, 0.9 us held). The one-point interpreter takes about 5.5 ns
// an instruction of adds and multiplies (16 to 20 with sin), so at 2048 a
// release costs under 1% of an interpreted run and a few % of a kernel's, and
// the lock is held for some microseconds, far inside the interpreter's 5 ms
// switch interval.
inline constexpr std::uint64_t kReleaseWork = 2048;

// Runs work() with the host's lock let go when its size (instruction-points) pays for that.
template <class Work>
void run_sized(std::uint64_t size, Work&& work) {
    if (size < kReleaseWork)
        work();
    else
        without_host_lock(std::forward<Work>(work));
}

class Equation::State : public detail::Caching<Equation::State, double, LastValue<double>> {
public:
    ArenaPtr arena;
    std::vector<std::string> names;
    std::vector<NodeId> roots;
    std::optional<detail::JacobianPattern> jacobian;
    std::optional<std::vector<detail::HessianPlan>> hessians;
    GraphPtr multi_hessian;  // the program of the several-output Hessian path
    std::optional<detail::HvpRecord> hvp;
    std::optional<detail::ProductRecord> vjp, jvp;
    jit::Options options;
    std::vector<StoredKernel> objects;
    std::uint32_t model_nodes = 0;
    bool loaded = false;
    std::array<KernelSlot, want_count> slots;
    std::optional<std::vector<detail::HessianLayout>> layouts;  // one per Hessian plan
    std::mutex sparse_busy;  // held while sparse_columns are in use
    std::array<SparseColumns, 2> sparse_columns;  // Jacobian, Hessian

    explicit State(bool remember) : Caching(remember) {}

    const detail::JacobianPattern& jacobian_plan();
    const std::vector<detail::HessianPlan>& hessian_plans();
    const std::vector<detail::HessianLayout>& hessian_layouts();

    // Backend policy: the kind's current program, built on first need. The
    // reference is the slot's own: valid while the host's lock is held.
    const detail::CompiledPtr& acquire(Want kind, std::uint64_t n);
    // Points held at the kind's current program: copies the holder only when
    // the slot's has changed (a kernel became ready), so a repeated request
    // touches no reference count.
    void refresh(Want kind, std::uint64_t n, detail::CompiledPtr& held) {
        const detail::CompiledPtr& now = acquire(kind, n);
        if (now.get() != held.get()) held = now;
    }
    GraphPtr build_graph(Want kind);
    void reset_slots();

    // The sweep of kind over n points with the holder given: checks the
    // columns and runs it (without the host's lock when the work is large),
    // through the last-value cache for one point when the equation keeps one.
    void sweep(Want kind, const detail::CompiledPtr& holder, const double* const* columns, std::size_t count,
               std::uint64_t n, const detail::Outputs& outputs);
    // The same with the kind's current program.
    void sweep(Want kind, const double* const* columns, std::size_t count, std::uint64_t n,
               const detail::Outputs& outputs) {
        sweep(kind, acquire(kind, n), columns, count, n, outputs);
    }
    // The Hessians of several outputs at one point, with the host's lock held.
    void hessians_at(const double* const* columns, std::span<double* const> results);
};

}  // namespace kiv::rt
