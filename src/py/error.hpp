#pragma once
// Error, its translator and the errc enum (registration steps 2 and 3).
#include <pybind11/pybind11.h>

#include "kiv/refuse.hpp"

namespace kiv::py {

void register_errors(pybind11::module_& m);

}  // namespace kiv::py
