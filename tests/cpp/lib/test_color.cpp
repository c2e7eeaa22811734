// Column colouring: every colouring must be structurally orthogonal and list
// each pattern entry exactly once; simple patterns must reach the lower bound.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/lib/color.hpp"

namespace {

using kiv::rt::Coloring;
using kiv::rt::PatternRow;
using Pattern = std::vector<PatternRow>;
constexpr std::uint64_t kNone = ~std::uint64_t{0};

bool has(const Pattern& p, std::size_t k, std::size_t j) {
    return j < p.size() && j < p[k].size() && p[k].test(j);
}

// Calls f(k, j) for every entry, walking set bits (bits beyond the column count
// are not entries).
template <class F>
void for_each_entry(const Pattern& p, F&& f) {
    for (std::size_t k = 0; k < p.size(); ++k)
        for (auto j = p[k].find_first(); j != PatternRow::npos && j < p.size(); j = p[k].find_next(j))
            f(k, j);
}

Pattern empty_pattern(std::size_t n) { return Pattern(n, PatternRow(n)); }

void set_sym(Pattern& p, std::size_t k, std::size_t j) {
    p[k].set(j);
    p[j].set(k);
}

Pattern band(std::size_t n, std::size_t b) {
    Pattern p = empty_pattern(n);
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t j = k; j < n && j <= k + b; ++j) set_sym(p, k, j);
    return p;
}

Pattern full(std::size_t n) {
    Pattern p = empty_pattern(n);
    for (auto& row : p) row.set();
    return p;
}

// One full row and column plus the diagonal: every column meets row 0.
Pattern arrow(std::size_t n) {
    Pattern p = band(n, 0);
    for (std::size_t j = 0; j < n; ++j) set_sym(p, 0, j);
    return p;
}

Pattern blocks(std::size_t n, std::size_t size) {
    Pattern p = empty_pattern(n);
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t j = 0; j < n; ++j)
            if (k / size == j / size) p[k].set(j);
    return p;
}

Pattern random_symmetric(std::size_t n, double density, unsigned seed) {
    std::mt19937 rng(seed);
    std::bernoulli_distribution coin(density);
    Pattern p = empty_pattern(n);
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t j = k; j < n; ++j)
            if (coin(rng)) set_sym(p, k, j);
    return p;
}

// Five-point Laplacian on an m x m grid.
Pattern stencil(std::size_t m) {
    Pattern p = empty_pattern(m * m);
    for (std::size_t r = 0; r < m; ++r)
        for (std::size_t c = 0; c < m; ++c) {
            std::size_t v = r * m + c;
            set_sym(p, v, v);
            if (c + 1 < m) set_sym(p, v, v + 1);
            if (r + 1 < m) set_sym(p, v, v + m);
        }
    return p;
}

std::size_t max_row_entries(const Pattern& p) {
    std::vector<std::size_t> count(p.size(), 0);
    for_each_entry(p, [&](std::size_t k, std::size_t) { ++count[k]; });
    return count.empty() ? 0 : *std::max_element(count.begin(), count.end());
}

// Checks every guarantee the Hessian recovery relies on; returns the colour count.
std::uint64_t check_coloring(const Pattern& p, const Coloring& col) {
    const std::size_t n = p.size();
    if (n == 0) {
        EXPECT_TRUE(col.color.empty());
        EXPECT_TRUE(col.scatter.empty());
        EXPECT_TRUE(col.cell.empty());
        return 0;
    }
    EXPECT_EQ(col.color.size(), n);
    EXPECT_EQ(col.scatter.size(), col.cell.size());
    EXPECT_EQ(col.scatter.size() % n, 0u);
    const std::uint64_t colors = col.scatter.size() / n;
    EXPECT_GE(colors, 1u);
    if (col.color.size() != n || col.cell.size() != col.scatter.size()) return colors;
    for (std::size_t j = 0; j < n; ++j) EXPECT_LT(col.color[j], colors) << "column " << j;

    // Structural orthogonality: one column per (colour, row) at most.
    std::set<std::pair<std::size_t, std::uint64_t>> used;  // (row, colour)
    for_each_entry(p, [&](std::size_t k, std::size_t j) {
        if (!used.insert({k, col.color[j]}).second)
            ADD_FAILURE() << "row " << k << " has two columns of colour " << col.color[j];
    });

    // Every entry is read at the place of its column's colour ...
    std::size_t entries = 0;
    for_each_entry(p, [&](std::size_t k, std::size_t j) {
        ++entries;
        std::size_t place = col.color[j] * n + k;
        if (place < col.scatter.size()) {
            EXPECT_EQ(col.scatter[place], j) << "entry (" << k << ", " << j << ")";
        }
    });

    // ... every listed place names an entry of that colour, and the cells are a
    // bijection onto 0..E-1 with all ones exactly where nothing is read.
    std::set<std::uint64_t> cells;
    std::size_t listed = 0;
    for (std::uint64_t c = 0; c < colors; ++c)
        for (std::size_t k = 0; k < n; ++k) {
            std::uint64_t j = col.scatter[c * n + k];
            std::uint64_t e = col.cell[c * n + k];
            EXPECT_EQ(j == kNone, e == kNone) << "place (" << c << ", " << k << ")";
            if (j == kNone) continue;
            ++listed;
            EXPECT_TRUE(j < n && has(p, k, j)) << "place (" << c << ", " << k << ") names " << j;
            if (j < n) {
                EXPECT_EQ(col.color[j], c);
            }
            EXPECT_TRUE(cells.insert(e).second) << "cell " << e << " read twice";
        }
    EXPECT_EQ(listed, entries);
    if (!cells.empty()) {
        EXPECT_EQ(*cells.rbegin(), entries - 1);
    }
    return colors;
}

struct ColorCase {
    std::string name;
    std::function<Pattern()> make;
    std::uint64_t colors;  // the count that must be reached; 0: any valid colouring
};

void PrintTo(const ColorCase& c, std::ostream* os) { *os << c.name; }

class ColorPatterns : public ::testing::TestWithParam<ColorCase> {};

TEST_P(ColorPatterns, OrthogonalAndComplete) {
    const Pattern p = GetParam().make();
    const Coloring col = kiv::rt::color_columns(p);
    const std::uint64_t colors = check_coloring(p, col);
    if (GetParam().colors != 0) {
        EXPECT_EQ(colors, GetParam().colors);
    }
    EXPECT_GE(colors, max_row_entries(p));

    // The compressed-rows entry point colours the same pattern the same way.
    kiv::rt::CsrPattern csr;
    for_each_entry(p, [&](std::size_t k, std::size_t j) {
        csr.row_start.resize(k + 2, csr.cols.size());
        csr.cols.push_back(static_cast<std::uint32_t>(j));
        csr.row_start[k + 1] = csr.cols.size();
    });
    csr.row_start.resize(p.size() + 1, csr.cols.size());
    const Coloring from_csr = kiv::rt::color_columns(csr);
    EXPECT_EQ(from_csr.color, col.color);
    EXPECT_EQ(from_csr.scatter, col.scatter);
    EXPECT_EQ(from_csr.cell, col.cell);
}

INSTANTIATE_TEST_SUITE_P(
    Color, ColorPatterns,
    ::testing::Values(
        ColorCase{"zero_columns", [] { return Pattern{}; }, 0},
        ColorCase{"one_entry", [] { return full(1); }, 1},
        ColorCase{"one_column_empty", [] { return empty_pattern(1); }, 1},
        ColorCase{"empty", [] { return empty_pattern(6); }, 1},
        ColorCase{"diagonal", [] { return band(9, 0); }, 1},
        ColorCase{"tridiagonal", [] { return band(12, 1); }, 3},
        ColorCase{"band2", [] { return band(40, 2); }, 5},
        ColorCase{"band3", [] { return band(40, 3); }, 7},
        ColorCase{"band4", [] { return band(41, 4); }, 9},
        ColorCase{"band_wider_than_matrix", [] { return band(4, 6); }, 4},
        ColorCase{"band3_large", [] { return band(10000, 3); }, 7},
        // x*y: the columns share no row, so one colour reads both entries.
        ColorCase{"off_diagonal_pair",
                  [] {
                      Pattern p = empty_pattern(2);
                      set_sym(p, 0, 1);
                      return p;
                  },
                  1},
        ColorCase{"blocks_of_three", [] { return blocks(12, 3); }, 3},
        ColorCase{"arrow", [] { return arrow(15); }, 15},
        ColorCase{"full", [] { return full(8); }, 8},
        ColorCase{"empty_rows_between",
                  [] {
                      Pattern p = empty_pattern(7);
                      set_sym(p, 1, 1);
                      set_sym(p, 1, 5);
                      set_sym(p, 5, 5);
                      return p;
                  },
                  2},
        ColorCase{"stencil", [] { return stencil(12); }, 0},
        ColorCase{"random_sparse_a", [] { return random_symmetric(120, 0.03, 1); }, 0},
        ColorCase{"random_sparse_b", [] { return random_symmetric(300, 0.01, 2); }, 0},
        ColorCase{"random_dense", [] { return random_symmetric(60, 0.3, 3); }, 0}),
    [](const auto& info) { return info.param.name; });

// Rows whose bitsets are shorter or longer than the pattern: bits beyond the
// column count are not columns and must not be read.
TEST(ColorRagged, IgnoresBitsOutsideThePattern) {
    Pattern p = band(5, 1);
    p[1] = PatternRow(3);
    p[1].set(0);
    p[1].set(2);
    p[3].resize(70);
    p[3].set(69);
    const Coloring col = kiv::rt::color_columns(p);
    check_coloring(p, col);
}

// Compressed rows from a caller: columns out of range and repeats are not
// entries, rows may come unsorted, and bounds that do not fit the column list
// describe no entries at all rather than a read past it.
TEST(ColorCsr, UntidyAndMalformedRows) {
    using kiv::rt::CsrPattern;
    struct Case {
        const char* name;
        CsrPattern given;
        CsrPattern same_as;
    };
    const Case cases[] = {
        {"out_of_range_and_repeats", {{0, 4, 6, 6}, {2, 0, 9, 0, 1, 1}}, {{0, 2, 3, 3}, {0, 2, 1}}},
        {"unsorted_rows", {{0, 2, 3, 5}, {2, 0, 1, 2, 0}}, {{0, 2, 3, 5}, {0, 2, 1, 0, 2}}},
        {"bounds_past_the_columns", {{0, 1, 9}, {0}}, {{0, 0, 0}, {}}},
        {"descending_bounds", {{0, 2, 1, 2}, {0, 1}}, {{0, 0, 0, 0}, {}}},
        {"not_starting_at_zero", {{1, 2}, {0, 0}}, {{0, 0}, {}}},
    };
    for (const Case& c : cases) {
        const Coloring a = kiv::rt::color_columns(c.given), b = kiv::rt::color_columns(c.same_as);
        EXPECT_EQ(a.color, b.color) << c.name;
        EXPECT_EQ(a.scatter, b.scatter) << c.name;
        EXPECT_EQ(a.cell, b.cell) << c.name;
    }
}

}  // namespace
