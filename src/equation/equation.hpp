#pragma once
// The equation: a fixed list of outputs over the symbols of one arena, and
// everything derived from it on demand (plans, programs, kernels, cache).
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "equation/compiled.hpp"
#include "equation/stored_kernel.hpp"
#include "kiv/builder.hpp"
#include "kiv/options.hpp"
#include "kiv/want.hpp"
#include "rt/cache/caching.hpp"
#include "rt/derive/plans.hpp"
#include "rt/interp/interpret.hpp"

namespace kiv::archive {
struct EquationArchive;
}

namespace kiv::py {

class PyEquation;

struct KernelSlot {
    rt::detail::CompiledPtr program;
    std::optional<jit::KernelFuture> pending;
    jit::Level pending_level = jit::Level::O0;
    std::uint64_t counted = 0;
    bool decided = false;
};

// The instruction list of the several-output Hessian path.
struct MultiHessian {
    rt::GraphPtr graph;
};

class PyEquation : public rt::detail::Caching<PyEquation, double, rt::LastValue<double>> {
public:
    rt::ArenaPtr arena;
    std::vector<std::string> names;
    std::vector<pybind11::object> keys;
    pybind11::tuple key_tuple;
    std::vector<rt::NodeId> roots;
    std::optional<rt::detail::JacobianPattern> jacobian;
    std::optional<std::vector<rt::detail::HessianPlan>> hessians;
    std::optional<MultiHessian> multi_hessian;
    std::optional<rt::detail::HvpRecord> hvp;
    std::optional<rt::detail::ProductRecord> vjp, jvp;
    jit::Options options;
    std::vector<StoredKernel> objects;
    std::uint32_t model_nodes = 0;
    bool loaded = false;
    std::array<KernelSlot, rt::want_count> slots;

    PyEquation(rt::ArenaPtr arena, std::vector<rt::NodeId> outputs, bool remember);
    PyEquation(const archive::EquationArchive& record, bool remember);
    ~PyEquation();

    // Plans, built on first use.
    const rt::detail::JacobianPattern& jacobian_plan();
    const std::vector<rt::detail::HessianPlan>& hessian_plans();

    // Backend policy: the current program of a kind, built on first need.
    rt::detail::CompiledPtr acquire(rt::Want kind, std::uint64_t n);
    // Builds the interpreted program of a kind from the plans.
    rt::GraphPtr build_graph(rt::Want kind);
    void reset_slots();

    // The sweep runner: fills the output columns of kind over n points.
    void sweep(rt::Want kind, const double* const* columns, std::size_t count, std::uint64_t n,
               const rt::detail::Outputs& outputs);

private:
    void make_symbol_table();
};

// Collects the outputs returned by a model or built from text.
std::vector<rt::NodeId> collect_roots(pybind11::handle obj, rt::Arena& arena);

}  // namespace kiv::py
