#pragma once
// Dense Jacobians from the entry columns a program computes: row-major arrays
// with the point index last, n points per entry. Fills the points [begin, end)
// only (all n by default), so that a large batch can be filled in parts on
// several threads.
#include <cstdint>
#include <span>

namespace kiv::rt::detail {

// Jacobian (rows x columns x n) from the sparse entries of rows in rowptr/col
// order; every other element is 0.
void scatter_jacobian(std::span<const std::uint64_t> rowptr, std::span<const std::uint32_t> col,
                      std::uint64_t columns, const double* entries, std::uint64_t n, double* dense,
                      std::uint64_t begin = 0, std::uint64_t end = UINT64_MAX);

}  // namespace kiv::rt::detail
