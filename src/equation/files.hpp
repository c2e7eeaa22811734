#pragma once
// Graph files of equations: cache reuse, save and verify.
#include <filesystem>

#include <pybind11/pybind11.h>

#include "archive/record.hpp"
#include "equation/equation.hpp"

namespace kiv::py {

// The record of an equation as it is now (plans built, kernels collected).
archive::EquationArchive make_archive(PyEquation& eq);

// The kernels the equation holds now, for saving.
std::vector<StoredKernel> collect_stored_kernels(PyEquation& eq);

pybind11::object equation_with_reuse(rt::ArenaPtr arena, std::vector<rt::NodeId> roots,
                                     const std::filesystem::path& cache, bool remember);
void save_equation(PyEquation& eq, const std::filesystem::path& path);
void verify_equation(PyEquation& eq, const std::filesystem::path& path);

}  // namespace kiv::py
