#pragma once
// The state behind Equation, seen only by the equation's own files: its
// definition and options, and the owners of what is derived from them on
// demand, each holding its own data: the derivative plans, the programs
// (with the backend policy) and the sweeps (with the last-value cache).
#include <cstdint>
#include <string>
#include <vector>

#include "equation/derivatives.hpp"
#include "equation/equation.hpp"
#include "equation/programs.hpp"
#include "equation/sparse_columns.hpp"
#include "equation/sweeps.hpp"
#include "kiv/options.hpp"
#include "rt/interp/sweep.hpp"

namespace kiv::rt {

class Equation::State {
public:
    State(ArenaPtr arena, std::vector<NodeId> roots, bool remember);
    State(Restored&& restored, bool remember);

    // The definition, fixed when made; the owners below refer to it.
    ArenaPtr arena;
    std::vector<std::string> names;
    std::vector<NodeId> roots;
    std::uint32_t model_nodes = 0;
    bool loaded = false;
    jit::Options options;

    Derivatives derivatives;
    Programs programs;
    Sweeps sweeps;
    KeptSparseColumns sparse;

    // How a batch may split under the options as they are now (read with
    // the host's lock held, which guards them).
    detail::Split split() const noexcept { return {options.threads, options.codegen.lanes.width_}; }
};

}  // namespace kiv::rt
