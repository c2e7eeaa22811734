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

// Each listed entry (k, j) is read from exactly one (colour, row) place: no other
// column of j's colour has a bit in row k.
KIV_LIB_API Coloring color_columns(const std::vector<PatternRow>& pattern);

}  // namespace kiv::rt
