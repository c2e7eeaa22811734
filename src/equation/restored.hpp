#pragma once
// What a graph file restores of an equation (validated before it gets here).
#include <cstdint>
#include <string>
#include <vector>

#include "equation/stored_kernel.hpp"
#include "kiv/node.hpp"
#include "kiv/options.hpp"
#include "rt/derive/plans.hpp"

namespace kiv::rt {

struct Restored {
    std::vector<std::string> symbols;
    NodeVector nodes;
    std::vector<NodeId> roots;
    detail::JacobianPattern jacobian;
    std::vector<detail::HessianPlan> hessians;  // one per output, or none stored
    jit::Options options;
    std::vector<StoredKernel> objects;
    std::uint32_t model_nodes = 0;
};

}  // namespace kiv::rt
