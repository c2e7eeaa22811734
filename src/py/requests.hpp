#pragma once
// The Equation methods that compute: the arguments read into columns, the
// result arrays allocated, the engine's request run into them.
#include <pybind11/pybind11.h>

#include "kiv/want.hpp"
#include "py/equation.hpp"

namespace kiv::py {

// The method of result kind want at point x; seeds is the direction (JVP,
// HVP) or the weights (VJP), and is not read for the other kinds.
pybind11::object answer(PyEquation& eq, rt::Want want, pybind11::handle x, pybind11::handle seeds = {});

// Makes evaluate(x) and calling an equation with one point skip pybind11's
// overload resolution; called once the class has both registered.
void speed_up_values(pybind11::handle equation_class);

}  // namespace kiv::py
