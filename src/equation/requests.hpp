#pragma once
// The Equation methods that compute: values, first and second derivatives.
#include <pybind11/pybind11.h>

#include "equation/equation.hpp"

namespace kiv::py {

pybind11::object evaluate(PyEquation& eq, pybind11::handle x);
pybind11::object gradient(PyEquation& eq, pybind11::handle x);
pybind11::tuple jacobian(PyEquation& eq, pybind11::handle x);
pybind11::tuple jvp(PyEquation& eq, pybind11::handle x, pybind11::handle v);
pybind11::tuple vjp(PyEquation& eq, pybind11::handle x, pybind11::handle w);
pybind11::tuple hvp(PyEquation& eq, pybind11::handle x, pybind11::handle v);
pybind11::tuple hessian(PyEquation& eq, pybind11::handle x);
std::uint64_t hessian_colors(PyEquation& eq);

// Dense Jacobian (nout x nsym x n, row-major) from its sparse entry columns.
void scatter_jacobian(const rt::Graph<double>& g, const double* entries, std::uint64_t n, double* dense);
// Dense Hessian (nsym x nsym x n) from the compressed entry columns.
void recover_hessian(const rt::Graph<double>& g, const double* entries, std::uint64_t n, double* dense);

}  // namespace kiv::py
