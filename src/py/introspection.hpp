#pragma once
#include <cstdint>
#include <string>

#include "py/equation.hpp"

namespace kiv::py {

std::string equation_repr(const PyEquation& eq);
std::uint64_t program_steps(PyEquation& eq, rt::Want want);
std::string equation_dot(PyEquation& eq, bool all);
// Graphviz's SVG of the Jacobian program, or None (src/py/svg.cpp).
pybind11::object equation_svg(PyEquation& eq);

}  // namespace kiv::py
