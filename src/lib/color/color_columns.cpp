// Column colouring of a sparsity pattern for compressed Hessian evaluation.
//
// Two columns conflict when some row has a non-zero in both; columns of one
// colour must not conflict, so each (row, colour) place reads exactly one
// entry. That is a distance-2 colouring of the bipartite row/column graph. We
// colour greedily in smallest-last order, which is optimal on banded patterns
// (2b+1 colours for half-width b) and good in general. The conflict graph is
// never stored: neighbours are walked through the rows' non-zeros, so memory
// stays linear in the number of entries.
#include "kiv/lib/color.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace kiv::rt {

namespace {

constexpr std::uint32_t kNil = ~std::uint32_t{0};
constexpr std::uint64_t kNone = ~std::uint64_t{0};

// Row and column index lists of the pattern (compressed sparse form). The
// column lists name only distinct rows: a repeated row adds no conflict, and
// dense patterns (a squared sum makes every row the same) would otherwise cost
// a cubic walk.
struct Sparse {
    std::vector<std::uint64_t> row_start, col_start;  // n + 1 each
    std::vector<std::uint32_t> row_cols, col_rows;
};

std::uint64_t hash_row(const Sparse& s, std::size_t k) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (auto e = s.row_start[k]; e < s.row_start[k + 1]; ++e) h = (h ^ s.row_cols[e]) * 0x100000001b3ull;
    return h;
}

bool same_row(const Sparse& s, std::size_t a, std::size_t b) {
    auto first = s.row_cols.begin();
    return std::equal(first + s.row_start[a], first + s.row_start[a + 1], first + s.row_start[b],
                      first + s.row_start[b + 1]);
}

// Rows sorted and without repeats, columns below n.
Sparse index_pattern(const CsrPattern& pattern) {
    const std::size_t n = pattern.row_start.empty() ? 0 : pattern.row_start.size() - 1;
    Sparse s;
    s.row_start.assign(n + 1, 0);
    bool wellformed = pattern.row_start[0] == 0 && pattern.row_start[n] <= pattern.cols.size();
    for (std::size_t k = 0; k < n && wellformed; ++k) wellformed = pattern.row_start[k] <= pattern.row_start[k + 1];
    if (wellformed) {
        s.row_cols.reserve(pattern.row_start[n]);
        for (std::size_t k = 0; k < n; ++k) {
            const auto first = s.row_cols.size();
            for (auto e = pattern.row_start[k]; e < pattern.row_start[k + 1]; ++e)
                if (pattern.cols[e] < n) s.row_cols.push_back(pattern.cols[e]);
            const auto row = s.row_cols.begin() + static_cast<std::ptrdiff_t>(first);
            if (!std::is_sorted(row, s.row_cols.end())) std::sort(row, s.row_cols.end());
            s.row_cols.erase(std::unique(row, s.row_cols.end()), s.row_cols.end());
            s.row_start[k + 1] = s.row_cols.size();
        }
    }

    // Keep the first of every group of equal non-empty rows.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> by_hash;
    for (std::size_t k = 0; k < n; ++k)
        if (s.row_start[k + 1] > s.row_start[k])
            by_hash.emplace_back(hash_row(s, k), static_cast<std::uint32_t>(k));
    std::sort(by_hash.begin(), by_hash.end());
    std::vector<char> keep(n, 0);
    for (std::size_t g = 0; g < by_hash.size();) {
        std::size_t end = g;
        while (end < by_hash.size() && by_hash[end].first == by_hash[g].first) ++end;
        for (std::size_t a = g; a < end; ++a) {
            std::uint32_t k = by_hash[a].second;
            bool repeat = false;
            for (std::size_t b = g; b < a && !repeat; ++b)
                repeat = keep[by_hash[b].second] && same_row(s, by_hash[b].second, k);
            keep[k] = !repeat;
        }
        g = end;
    }

    s.col_start.assign(n + 1, 0);
    for (std::size_t k = 0; k < n; ++k)
        if (keep[k])
            for (auto e = s.row_start[k]; e < s.row_start[k + 1]; ++e) ++s.col_start[s.row_cols[e] + 1];
    for (std::size_t j = 0; j < n; ++j) s.col_start[j + 1] += s.col_start[j];
    s.col_rows.resize(s.col_start[n]);
    std::vector<std::uint64_t> fill(s.col_start.begin(), s.col_start.end() - 1);
    for (std::size_t k = 0; k < n; ++k)
        if (keep[k])
            for (auto e = s.row_start[k]; e < s.row_start[k + 1]; ++e)
                s.col_rows[fill[s.row_cols[e]]++] = static_cast<std::uint32_t>(k);
    return s;
}

// Calls f(u) for every column u != v that shares a row with v (repeats possible).
template <class F>
void for_each_conflict(const Sparse& s, std::uint32_t v, F&& f) {
    for (auto r = s.col_start[v]; r < s.col_start[v + 1]; ++r) {
        std::uint32_t k = s.col_rows[r];
        for (auto e = s.row_start[k]; e < s.row_start[k + 1]; ++e)
            if (s.row_cols[e] != v) f(s.row_cols[e]);
    }
}

// Smallest-last order: repeatedly remove a column of least remaining conflict
// degree; colouring then goes in reverse removal order.
std::vector<std::uint32_t> smallest_last(const Sparse& s, std::size_t n) {
    std::vector<std::uint32_t> degree(n, 0);
    std::vector<std::uint64_t> seen(n, ~std::uint64_t{0});
    for (std::uint32_t v = 0; v < n; ++v) {
        for_each_conflict(s, v, [&](std::uint32_t u) {
            if (seen[u] != v) {
                seen[u] = v;
                ++degree[v];
            }
        });
    }

    // Bucket queue: doubly linked lists of columns by current degree.
    std::vector<std::uint32_t> head(n, kNil), next(n, kNil), prev(n, kNil);
    auto link = [&](std::uint32_t v) {
        prev[v] = kNil;
        next[v] = head[degree[v]];
        if (next[v] != kNil) prev[next[v]] = v;
        head[degree[v]] = v;
    };
    auto unlink = [&](std::uint32_t v) {
        if (prev[v] != kNil) next[prev[v]] = next[v];
        else head[degree[v]] = next[v];
        if (next[v] != kNil) prev[next[v]] = prev[v];
    };
    // Link in descending index so that ties pop in ascending index.
    for (std::size_t v = n; v-- > 0;) link(static_cast<std::uint32_t>(v));

    std::vector<std::uint32_t> order(n);
    std::vector<char> removed(n, 0);
    std::uint64_t stamp = n;  // continues after the degree pass's stamps 0..n-1
    std::uint32_t low = 0;
    for (std::size_t step = 0; step < n; ++step) {
        while (head[low] == kNil) ++low;
        std::uint32_t v = head[low];
        unlink(v);
        removed[v] = 1;
        order[n - 1 - step] = v;
        ++stamp;
        for_each_conflict(s, v, [&](std::uint32_t u) {
            if (removed[u] || seen[u] == stamp) return;
            seen[u] = stamp;
            unlink(u);
            --degree[u];
            link(u);
        });
        // A neighbour may have dropped one below the current minimum.
        if (low > 0) --low;
    }
    return order;
}

}  // namespace

// Bits at or beyond n (a row longer than the pattern) are ignored.
Coloring color_columns(const std::vector<PatternRow>& pattern) {
    const std::size_t n = pattern.size();
    CsrPattern csr;
    csr.row_start.reserve(n + 1);
    for (const PatternRow& row : pattern) {
        for (auto j = row.find_first(); j != PatternRow::npos && j < n; j = row.find_next(j))
            csr.cols.push_back(static_cast<std::uint32_t>(j));
        csr.row_start.push_back(csr.cols.size());
    }
    return color_columns(csr);
}

Coloring color_columns(const CsrPattern& pattern) {
    const std::size_t n = pattern.row_start.empty() ? 0 : pattern.row_start.size() - 1;
    Coloring out;
    if (n == 0) return out;

    const Sparse s = index_pattern(pattern);
    const std::vector<std::uint32_t> order = smallest_last(s, n);

    // Greedy: the least colour not used by an already coloured conflicting column.
    out.color.assign(n, kNone);
    std::vector<std::uint32_t> forbidden(n + 1, kNil);
    std::uint64_t colors = 1;
    for (std::uint32_t v : order) {
        for_each_conflict(s, v, [&](std::uint32_t u) {
            if (out.color[u] != kNone) forbidden[out.color[u]] = v;
        });
        std::uint64_t c = 0;
        while (forbidden[c] == v) ++c;
        out.color[v] = c;
        colors = std::max(colors, c + 1);
    }

    // Entries are numbered in row-major order of the pattern, so the entry list
    // does not depend on the colouring.
    out.scatter.assign(colors * n, kNone);
    out.cell.assign(colors * n, kNone);
    for (std::size_t k = 0; k < n; ++k)
        for (auto e = s.row_start[k]; e < s.row_start[k + 1]; ++e) {
            std::uint32_t j = s.row_cols[e];
            std::size_t place = out.color[j] * n + k;
            out.scatter[place] = j;
            out.cell[place] = e;
        }
    return out;
}

}  // namespace kiv::rt
