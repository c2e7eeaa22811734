#pragma once
// equation(model): the model called in an arena of its own, its outputs
// collected from what it returned.
#include <pybind11/pybind11.h>

#include "archive/entry.hpp"

namespace kiv::py {

pybind11::object equation_from_model(pybind11::object model, const archive::OptionalPath& cache, bool remember);

}  // namespace kiv::py
