#pragma once
// The sparse results of an equation as scipy.sparse.csr_array objects.
#include <pybind11/pybind11.h>

#include "py/equation.hpp"

namespace kiv::py {

// jacobian_sparsity, hessian_sparsity, sparse_jacobian, sparse_hessian.
void register_sparse(pybind11::class_<PyEquation>& cls);

}  // namespace kiv::py
