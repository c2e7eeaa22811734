#include "rt/derive/dense.hpp"

#include <algorithm>
#include <cstring>

#include "kiv/graph.hpp"

namespace kiv::rt::detail {

void scatter_jacobian(std::span<const std::uint64_t> rowptr, std::span<const std::uint32_t> col,
                      std::uint64_t columns, const double* entries, std::uint64_t n, double* dense) {
    const std::uint64_t rows = rowptr.empty() ? 0 : rowptr.size() - 1;
    std::fill(dense, dense + rows * columns * n, 0.0);
    // With no points the entry columns have no storage (a null pointer that
    // memcpy may not be given, even for zero bytes).
    if (n == 0) return;
    for (std::uint64_t i = 0; i < rows; ++i)
        for (auto e = rowptr[i]; e < rowptr[i + 1]; ++e)
            std::memcpy(dense + (i * columns + col[e]) * n, entries + e * n, n * sizeof(double));
}

}  // namespace kiv::rt::detail
