#pragma once
// The Hessian recovered from the compressed entries of a colouring, laid out
// once as compressed sparse rows: the dense and the sparse results both read
// through this layout.
#include <cstdint>
#include <span>
#include <vector>

namespace kiv::rt::detail {

struct HessianLayout {
    std::vector<std::uint64_t> rowptr{0};  // nsym + 1
    std::vector<std::uint32_t> col;        // ascending within each row
    std::vector<std::uint64_t> entry;      // the compressed entry read at each position
    // Every entry is read at exactly one position, so a sweep can write the
    // entries straight into a sparse result's values.
    bool one_to_one = true;
};

// The places (c, k) where scatter names a column j give the element (k, j),
// read from the entry cell names. A place that repeats an element is dropped.
HessianLayout hessian_layout(std::span<const std::uint64_t> scatter, std::span<const std::uint64_t> cell,
                             std::uint64_t nsym);

// Dense Hessian (nsym x nsym x n, point index last) from the entry columns
// (n values per entry); every element the layout does not list is 0.
void recover_hessian(const HessianLayout& layout, const double* entries, std::uint64_t n, double* dense);

// The sparse Hessian's values at one point, in layout order.
void recover_sparse(const HessianLayout& layout, const double* entries, double* values);

}  // namespace kiv::rt::detail
