#pragma once
// Graph files of equations: the record of an equation, the equation of a
// record, and the reuse of a cache file.
#include <filesystem>
#include <vector>

#include "archive/record.hpp"
#include "equation/equation.hpp"

namespace kiv::archive {

// The record of an equation as it is now (plans built, kernels collected).
EquationArchive make_archive(rt::Equation& eq);

// The equation a validated record describes.
rt::Equation restore(EquationArchive&& record, bool remember);

// The equation of the cache file when it describes this one, else a new one,
// written to the cache file (a cache that cannot be written only costs time).
rt::Equation equation_with_reuse(rt::ArenaPtr arena, std::vector<rt::NodeId> roots,
                                 const std::filesystem::path& cache, bool remember);

}  // namespace kiv::archive
