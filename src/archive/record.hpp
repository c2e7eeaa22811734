/*
 * Holds an equation's node list with the roots and derivative plans that index into it, so
 * validate() must pass before those indices are followed.
 */
#pragma once
// One equation as a graph file stores it.
#include <string>
#include <vector>

#include "equation/stored_kernel.hpp"
#include "kiv/node.hpp"
#include "kiv/options.hpp"
#include "rt/derive/plans.hpp"

namespace kiv::archive {

struct EquationArchive {
    // Strictly ascending, so no duplicates; each name has exactly one var node.
    std::vector<std::string> symbols;
    rt::NodeVector nodes;
    std::vector<rt::NodeId> roots;
    rt::detail::JacobianPattern jacobian{};
    // Empty, or one plan per root.
    std::vector<rt::detail::HessianPlan> hessians;
    rt::detail::HvpRecord hvp{};
    rt::detail::ProductRecord vjp{};
    rt::detail::ProductRecord jvp{};
    jit::Options options{};
    std::uint32_t model_nodes = 0;
    std::vector<rt::StoredKernel> objects;
};

}  // namespace kiv::archive
