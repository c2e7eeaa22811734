#pragma once
// Column colouring of a symmetric Hessian sparsity pattern (libkiv.so.1).
#include <cstdint>
#include <vector>

#include <boost/dynamic_bitset.hpp>

#include "kiv/lib/export.hpp"

namespace kiv::rt {

using PatternRow = boost::dynamic_bitset<std::uint64_t>;

struct Coloring {
    std::vector<std::uint64_t> color;    // one colour per column, 0..C-1
    std::vector<std::uint64_t> scatter;  // C*n: column read at (colour c, row k), or all ones
    std::vector<std::uint64_t> cell;     // C*n: entry index of that read, or all ones
};

// A pattern in compressed sparse rows: row k holds the columns
// cols[row_start[k]] .. cols[row_start[k + 1] - 1]; n = row_start.size() - 1.
struct CsrPattern {
    std::vector<std::uint64_t> row_start{0};
    std::vector<std::uint32_t> cols;
    bool operator==(const CsrPattern&) const = default;
};

// Each listed entry (k, j) is read from exactly one (colour, row) place: no other
// column of j's colour has a bit in row k. Entries are numbered in row-major
// order of the pattern.
KIV_LIB_API Coloring color_columns(const std::vector<PatternRow>& pattern);

// The same colouring from a pattern in compressed rows, in memory linear in its
// entries. Columns at or beyond n are ignored, as are repeats within a row; a
// row_start that does not ascend within cols describes no pattern and is read
// as the empty pattern of its n rows.
KIV_LIB_API Coloring color_columns(const CsrPattern& pattern);

}  // namespace kiv::rt
