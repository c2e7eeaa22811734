// Sparse Jacobians and Hessians at one point: the sweep writes the entries
// straight into the caller's values array, laid out as the pattern's rows.
#include <algorithm>

#include "equation/state.hpp"
#include "kiv/refuse.hpp"
#include "rt/derive/recover.hpp"
#include "rt/graph.hpp"

namespace kiv::rt {

namespace {

using py::refuse;

// Points each of count columns at one double of the scratch from offset on.
void point_at(std::vector<double*>& columns, std::vector<double>& scratch, std::size_t offset, std::size_t count) {
    columns.resize(count);
    for (std::size_t k = 0; k < count; ++k) columns[k] = scratch.data() + offset + k;
}

}  // namespace

SparseShape Equation::jacobian_sparsity() {
    const auto& p = s_->derivatives.jacobian().pattern;
    return {s_->roots.size(), p.columns, p.rowptr, p.col};
}

SparseShape Equation::hessian_sparsity() {
    if (s_->roots.size() != 1) refuse(errc::not_univariate);
    const auto& l = s_->derivatives.layouts()[0];
    const std::uint64_t nsym = l.rowptr.size() - 1;
    return {nsym, nsym, l.rowptr, l.col};
}

void Equation::run_sparse(Want want, std::span<const double* const> inputs, double* values) {
    const bool hessian = want == Want::Hessian;
    const detail::HessianLayout* layout = nullptr;
    if (hessian) {
        if (s_->roots.size() != 1) refuse(errc::not_univariate);
        layout = &s_->derivatives.layouts()[0];
    }
    const Graph<double>& g = *s_->programs.acquire(want, 0)->graph;
    const std::size_t sizes[3] = {g.block_sizes[0], g.block_sizes[1], hessian ? g.block_sizes[2] : 0};
    // Entries go straight to their place in values unless a stored colouring
    // reads one entry at several places; then they are gathered from scratch.
    const bool direct = !hessian || (layout->one_to_one && layout->entry.size() == sizes[2]);
    const std::size_t scratch = sizes[0] + (hessian ? sizes[1] : 0) + (direct ? 0 : sizes[2]);

    // Another thread may be between the same lines with its own values:
    // then this call builds columns of its own.
    std::unique_lock busy(s_->sparse.busy, std::try_to_lock);
    SparseColumns own;
    SparseColumns& c = busy ? s_->sparse.sets[hessian] : own;
    if (c.scratch.size() != scratch || c.block[0].size() != sizes[0]) {
        c.scratch.assign(scratch, 0.0);
        point_at(c.block[0], c.scratch, 0, sizes[0]);
        if (hessian) point_at(c.block[1], c.scratch, sizes[0], sizes[1]);
        c.values = nullptr;
    }
    const std::size_t entries_block = hessian ? 2 : 1;
    if (c.values != values || c.block[entries_block].size() != sizes[entries_block]) {
        auto& cols = c.block[entries_block];
        cols.resize(sizes[entries_block]);
        if (!direct)
            point_at(cols, c.scratch, sizes[0] + sizes[1], sizes[2]);
        else if (hessian)
            for (std::size_t p = 0; p < layout->entry.size(); ++p) cols[layout->entry[p]] = values + p;
        else
            for (std::size_t e = 0; e < cols.size(); ++e) cols[e] = values + e;
        c.values = values;
    }

    detail::Outputs out;
    for (std::size_t b = 0; b <= entries_block; ++b) out.block[b] = {c.block[b].data(), c.block[b].size()};
    // Only the entries are read: the interpreter leaves out the steps that
    // only the value and the gradient need.
    out.read = 1u << entries_block;
    s_->sweeps.sweep(want, s_->programs.acquire(want, 1), inputs.data(), inputs.size(), 1, out, s_->split());
    if (!direct) detail::recover_sparse(*layout, c.scratch.data() + sizes[0] + sizes[1], values);
}

}  // namespace kiv::rt
