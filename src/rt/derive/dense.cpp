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

void recover_hessian(std::span<const std::uint64_t> scatter, std::span<const std::uint64_t> cell,
                     std::uint64_t nsym, const double* entries, std::uint64_t n, double* dense) {
    std::fill(dense, dense + nsym * nsym * n, 0.0);
    if (nsym == 0 || n == 0) return;
    for (std::size_t p = 0; p < scatter.size(); ++p) {
        const std::uint64_t j = scatter[p];
        if (j == kNone64) continue;
        const std::uint64_t k = p % nsym;
        std::memcpy(dense + (k * nsym + j) * n, entries + cell[p] * n, n * sizeof(double));
    }
}

}  // namespace kiv::rt::detail
