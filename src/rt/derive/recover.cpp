/*
 * Turns a colouring's scatter and cell tables into a row-by-row list of Hessian elements, then
 * copies compressed entry values through it. The layout is built once by sorting places into rows
 * and dropping repeats, and both recovery functions only read it. The dense one zeroes its range
 * of points before copying, while the sparse one handles a single point and writes just the listed
 * elements.
 */
#include "rt/derive/recover.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "kiv/graph.hpp"

namespace kiv::rt::detail {

HessianLayout hessian_layout(std::span<const std::uint64_t> scatter, std::span<const std::uint64_t> cell,
                             std::uint64_t nsym) {
    HessianLayout out;
    out.rowptr.assign(nsym + 1, 0);
    if (nsym == 0) return out;
    // Place p is colour p / nsym, row p % nsym: with nsym 3, place 7 counts for row 1. Counting
    // one slot up lets the running sum below yield row starts.
    for (std::size_t p = 0; p < scatter.size(); ++p)
        if (scatter[p] != kNone64) ++out.rowptr[p % nsym + 1];
    for (std::uint64_t k = 0; k < nsym; ++k) out.rowptr[k + 1] += out.rowptr[k];

    std::vector<std::pair<std::uint32_t, std::uint64_t>> at(out.rowptr[nsym]);
    std::vector<std::uint64_t> fill(out.rowptr.begin(), out.rowptr.end() - 1);
    for (std::size_t p = 0; p < scatter.size(); ++p)
        if (scatter[p] != kNone64) at[fill[p % nsym]++] = {static_cast<std::uint32_t>(scatter[p]), cell[p]};

    out.col.reserve(at.size());
    out.entry.reserve(at.size());
    std::uint64_t kept = 0;
    for (std::uint64_t k = 0; k < nsym; ++k) {
        const auto first = at.begin() + static_cast<std::ptrdiff_t>(out.rowptr[k]);
        const auto last = at.begin() + static_cast<std::ptrdiff_t>(out.rowptr[k + 1]);
        // Pairs order by column, then entry, so a repeated column keeps its lowest entry.
        std::sort(first, last);
        // Compacted in place: both bounds of row k were read above, and rowptr[k + 1] keeps its
        // old start until the next pass.
        out.rowptr[k] = kept;
        for (auto it = first; it != last; ++it) {
            if (it != first && it->first == (it - 1)->first) continue;
            out.col.push_back(it->first);
            out.entry.push_back(it->second);
            ++kept;
        }
    }
    out.rowptr[nsym] = kept;

    // Distinct entries all below the count must be a permutation of 0..count-1.
    std::vector<char> read(out.entry.size(), 0);
    for (std::uint64_t e : out.entry) {
        if (e >= read.size() || read[e]) {
            out.one_to_one = false;
            break;
        }
        read[e] = 1;
    }
    return out;
}

void recover_hessian(const HessianLayout& layout, const double* entries, std::uint64_t n, double* dense,
                     std::uint64_t begin, std::uint64_t end) {
    end = std::min(end, n);
    // With no points the entry columns have no storage.
    if (begin >= end) return;
    const std::uint64_t nsym = layout.rowptr.size() - 1;
    const std::uint64_t count = end - begin;
    // Every point: the elements are one run of memory, zeroed at once rather
    // than element by element at one point.
    if (count == n)
        std::fill_n(dense, nsym * nsym * n, 0.0);
    else
        for (std::uint64_t k = 0; k < nsym * nsym; ++k) std::fill_n(dense + k * n + begin, count, 0.0);
    for (std::uint64_t k = 0; k < nsym; ++k)
        for (auto p = layout.rowptr[k]; p < layout.rowptr[k + 1]; ++p) {
            // The stride stays n for a partial range, so disjoint ranges write disjoint elements.
            double* to = dense + (k * nsym + layout.col[p]) * n + begin;
            const double* from = entries + layout.entry[p] * n + begin;
            if (count == 1)
                *to = *from;
            else
                std::memcpy(to, from, count * sizeof(double));
        }
}

void recover_sparse(const HessianLayout& layout, const double* entries, double* values) {
    for (std::size_t p = 0; p < layout.entry.size(); ++p) values[p] = entries[layout.entry[p]];
}

}  // namespace kiv::rt::detail
