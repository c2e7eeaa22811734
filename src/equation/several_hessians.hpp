#pragma once
// The Hessians of an equation of several outputs, at one point.
#include <cstddef>
#include <span>

#include "equation/derivatives.hpp"

namespace kiv::rt {

// Evaluates the several-output Hessian program with the host's lock held and
// fills the values (nout), the Jacobian (nout x nsym) and the Hessians
// (nout x nsym x nsym) at the point whose symbols' columns are given.
void hessians_at(Derivatives& derivatives, std::size_t nsym, std::size_t nout, const double* const* columns,
                 std::span<double* const> results);

}  // namespace kiv::rt
