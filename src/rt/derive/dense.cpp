#include "rt/derive/dense.hpp"

#include <algorithm>
#include <cstring>

#include "kiv/graph.hpp"

namespace kiv::rt::detail {

void scatter_jacobian(std::span<const std::uint64_t> rowptr, std::span<const std::uint32_t> col,
                      std::uint64_t columns, const double* entries, std::uint64_t n, double* dense,
                      std::uint64_t begin, std::uint64_t end) {
    end = std::min(end, n);
    // With no points the entry columns have no storage (a null pointer that
    // memcpy may not be given, even for zero bytes).
    if (begin >= end) return;
    const std::uint64_t count = end - begin;
    const std::uint64_t rows = rowptr.empty() ? 0 : rowptr.size() - 1;
    for (std::uint64_t k = 0; k < rows * columns; ++k) std::fill_n(dense + k * n + begin, count, 0.0);
    for (std::uint64_t i = 0; i < rows; ++i)
        for (auto e = rowptr[i]; e < rowptr[i + 1]; ++e)
            std::memcpy(dense + (i * columns + col[e]) * n + begin, entries + e * n + begin, count * sizeof(double));
}

}  // namespace kiv::rt::detail
