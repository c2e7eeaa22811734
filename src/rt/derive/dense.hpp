#pragma once
// Dense Jacobians from the entry columns a program computes:
// row-major arrays with the point index last, n points per entry.
#include <cstdint>
#include <span>

namespace kiv::rt::detail {

// Jacobian (rows x columns x n) from the sparse entries of rows in rowptr/col
// order; every other element is 0.
void scatter_jacobian(std::span<const std::uint64_t> rowptr, std::span<const std::uint32_t> col,
                      std::uint64_t columns, const double* entries, std::uint64_t n, double* dense);

}  // namespace kiv::rt::detail
