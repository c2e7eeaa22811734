// The requests of an equation: prepared from the kind's row (its program, the
// shape of every result), then run into the caller's result arrays, each
// block's columns laid out as its row says.
#include <algorithm>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "equation/kinds.hpp"
#include "equation/several_hessians.hpp"
#include "equation/state.hpp"
#include "kiv/noted_error.hpp"
#include "rt/derive/recover.hpp"
#include "rt/graph.hpp"

namespace kiv::rt {

namespace {

using detail::Outputs;
using py::refuse;
using Columns = boost::container::small_vector<double*, 16>;

// The array of a block's result: the output axis (dropped for one output
// when drop_outputs), the symbol axes, and a trailing point axis when batched.
inline ResultShape array_shape(const BlockFacts& f, std::uint64_t nout, std::uint64_t nsym, bool batched,
                        std::uint64_t n, bool drop_outputs = true) {
    ResultShape s;
    if (f.per_output && !(drop_outputs && nout == 1)) s.dims[s.rank++] = nout;
    for (std::uint8_t k = 0; k < f.symbol_axes; ++k) s.dims[s.rank++] = nsym;
    if (batched) s.dims[s.rank++] = n;
    return s;
}

// What a method call returns for a block: a float for one output at a point
// without a point axis where the block allows, otherwise its array.
inline ResultShape method_shape(Block b, std::uint64_t nout, std::uint64_t nsym, bool batched, std::uint64_t n) {
    const BlockFacts& f = facts(b);
    if (f.scalar && nout == 1 && !batched) {
        ResultShape s;
        s.scalar = true;
        return s;
    }
    return array_shape(f, nout, nsym, batched, n);
}

// Rows of a result laid out row-major with n points per row.
void rows(Columns& out, double* data, std::uint64_t count, std::uint64_t n) {
    out.clear();
    for (std::uint64_t k = 0; k < count; ++k) out.push_back(data + k * n);
}

// The rows of a dense Jacobian (rows x columns cells of n points) that the
// program's sparse entries fill, one per entry: the program writes them in
// place, so no scratch block is filled and copied for every call.
void entry_rows(const Graph<double>& g, double* dense, std::uint64_t n, Columns& out) {
    out.clear();
    const auto& rowptr = g.jacobian_rowptr;
    for (std::size_t i = 0; i + 1 < rowptr.size(); ++i)
        for (auto e = rowptr[i]; e < rowptr[i + 1]; ++e)
            out.push_back(dense + (i * g.jacobian_columns + g.jacobian_col[e]) * n);
}

// Whether some cell of the dense Jacobian has no entry (and must be zeroed).
bool has_gaps(const Graph<double>& g) {
    const std::uint64_t rows = g.jacobian_rowptr.empty() ? 0 : g.jacobian_rowptr.size() - 1;
    return g.jacobian_col.size() != rows * g.jacobian_columns;
}

// Zeroes points [begin, end) of the cells no entry fills; the columns of a row
// ascend, so the gaps lie between consecutive entries. A gap of several cells
// is one run of memory when the points are all of them (one point above all).
void zero_gaps(const Graph<double>& g, double* dense, std::uint64_t n, std::uint64_t begin, std::uint64_t end) {
    const auto& rowptr = g.jacobian_rowptr;
    const std::uint64_t columns = g.jacobian_columns;
    auto zero = [&](std::uint64_t from, std::uint64_t to) {  // cells [from, to)
        if (end - begin == n) {
            std::fill(dense + from * n, dense + to * n, 0.0);
            return;
        }
        for (std::uint64_t cell = from; cell < to; ++cell)
            std::fill(dense + cell * n + begin, dense + cell * n + end, 0.0);
    };
    for (std::size_t i = 0; i + 1 < rowptr.size(); ++i) {
        std::uint64_t next = i * columns;
        for (auto e = rowptr[i]; e < rowptr[i + 1]; ++e) {
            const std::uint64_t cell = i * columns + g.jacobian_col[e];
            zero(next, cell);
            next = cell + 1;
        }
        zero(next, (i + 1) * columns);
    }
}

// Where a run's blocks go: each block that holds something writes the next
// result; a scattered one in place, a recovered one into scratch first.
struct Placement {
    std::array<Columns, 3> columns;
    Outputs outputs;
    double* scattered = nullptr;  // the dense Jacobian result, when a block scatters
    std::uint64_t scattered_entries = 0;
    double* recovered = nullptr;  // the dense Hessian result, when a block recovers
};

template <std::size_t K>
void place(const Graph<double>& g, double* scratch, std::uint64_t n, std::span<double* const> results,
           Placement& p) {
    constexpr const KindRow& row = kinds[K];
    std::size_t next = 0;
    for (std::size_t b = 0; b < 3; ++b) {
        const Layout layout = facts(row.blocks[b]).layout;
        if (layout == Layout::none) continue;
        double* result = results[next++];
        if (layout == Layout::rows) rows(p.columns[b], result, g.block_sizes[b], n);
        if (layout == Layout::scatter) {
            entry_rows(g, result, n, p.columns[b]);
            p.scattered = result;
            p.scattered_entries = g.block_sizes[b];
        }
        if (layout == Layout::recover) {
            rows(p.columns[b], scratch, g.block_sizes[b], n);
            p.recovered = result;
        }
        p.outputs.block[b] = {p.columns[b].data(), p.columns[b].size()};
    }
}

// Every entry is written by the sweep before it is read: no zero-fill.
template <std::size_t K>
void keep_scratch(const Graph<double>& g, std::uint64_t n, Scratch& scratch) {
    constexpr const KindRow& row = kinds[K];
    for (std::size_t b = 0; b < 3; ++b)
        if (facts(row.blocks[b]).layout == Layout::recover)
            scratch.resize(g.block_sizes[b] * n, boost::container::default_init);
}

// After the sweep: the cells no Jacobian entry reaches are zeroed (when there
// are gaps) and the Hessian is recovered from its entries (a row of n points
// each), in parts by point range, each thread writing (and first touching)
// its own points.
void finish(const Graph<double>& g, const Placement& p, bool gaps, std::uint64_t n, const double* entries,
            const std::vector<detail::HessianLayout>* layouts, std::uint32_t threads) {
    const detail::Split split{threads, 0};
    const std::uint64_t cells = p.recovered ? g.names.size() * g.names.size() : 0;
    run_sized(n * (p.scattered_entries + cells), [&] {
        detail::split_points(n, split, [&](std::uint64_t begin, std::uint64_t end) {
            if (gaps) zero_gaps(g, p.scattered, n, begin, end);
            if (!p.recovered) return;
            if (layouts->empty()) {
                for (std::uint64_t k = 0; k < cells; ++k)
                    std::fill(p.recovered + k * n + begin, p.recovered + k * n + end, 0.0);
            } else {
                detail::recover_hessian((*layouts)[0], entries, n, p.recovered, begin, end);
            }
        });
    });
}

}  // namespace

void Equation::check_kind(Want want) const {
    if (kind(want).several == Several::refused && s_->roots.size() != 1) refuse(errc::not_univariate);
}

// Below, each request reads its kind's row through for_kind, so the loops over
// the row's blocks are compiled for each kind with the row known.

Request Equation::prepare(Want want, std::uint64_t n, bool batched, std::uint64_t seed_points) {
    if (seed_points != n) refuse(errc::wrong_direction);
    Request r;
    r.want_ = want;
    r.n_ = n;
    for_kind(want, [this, &r, n, batched]<std::size_t K>() {
        constexpr const KindRow& row = kinds[K];
        const std::uint64_t nout = s_->roots.size(), nsym = s_->names.size();
        if (row.several == Several::one_point && nout != 1) {
            // Each output's answer apart: one point, no output axis dropped.
            if (batched && n != 1)
                refuse(errc::wrong_column_count,
                       fmt::format("the Hessians of an equation of {} outputs come for one point at a time, and "
                                   "this point has {}: ask once per point, or make one equation per output",
                                   nout, n));
            r.several_ = true;
            for (Block b : row.blocks)
                if (b != Block::none) r.shapes_[r.count_++] = array_shape(facts(b), nout, nsym, batched, 1, false);
            return;
        }
        // The one acquisition of this request's program: run uses it as it is.
        r.holder_ = s_->programs.acquire(r.want_, n);
        for (Block b : row.blocks)
            if (b != Block::none) r.shapes_[r.count_++] = method_shape(b, nout, nsym, batched, n);
        keep_scratch<K>(*r.holder_->graph, n, r.second_);
    });
    return r;
}

Request Equation::prepare_bound(Want want, std::uint64_t n, bool batched) {
    const KindRow& row = kind(want);
    const std::uint64_t nout = s_->roots.size();
    const std::uint64_t nsym = s_->names.size();
    if (row.several == Several::one_point && nout != 1)
        refuse(errc::wrong_column_count,
               fmt::format("a bound Call of Want.HESSIAN needs an equation of one output, and this one has {}: "
                           "bind Want.JACOBIAN, or make one equation per output",
                           nout));
    Request r;
    r.want_ = want;
    r.n_ = n;
    r.bound_ = true;
    const bool no_program = row.several == Several::refused && nout != 1;
    r.holder_ = s_->programs.acquire(no_program ? Want::Jacobian : want, 0);
    for (std::size_t i = 0; i < call_blocks.size(); ++i)
        if (row.call >> i & 1) r.shapes_[r.count_++] = array_shape(facts(call_blocks[i]), nout, nsym, batched, n);
    for_kind(want, [&]<std::size_t K>() { keep_scratch<K>(*r.holder_->graph, n, r.second_); });
    return r;
}

void Equation::run(Request& r, std::span<const double* const> inputs, std::span<double* const> results) {
    for_kind(r.want_, [&]<std::size_t K>() {
        constexpr const KindRow& row = kinds[K];
        // A bound call has only the point's columns to give.
        if (r.bound_ && !row.bound()) refuse(errc::wrong_column_count);
        if (r.several_)
            return hessians_at(s_->derivatives, s_->names.size(), s_->roots.size(), inputs.data(), results);
        const std::uint64_t n = r.n_;
        // A bound request runs again and again: each run picks up a kernel that
        // became ready since the last. Its graph is the one it was prepared with.
        if (r.bound_) s_->programs.refresh(r.want_, n, r.holder_);
        const Graph<double>& g = *r.holder_->graph;
        Placement p;
        place<K>(g, r.second_.data(), n, results, p);
        s_->sweeps.sweep(r.want_, r.holder_, inputs.data(), inputs.size(), n, p.outputs, s_->split());
        const bool gaps = p.scattered && has_gaps(g);
        // Only a Hessian takes its layouts: taking them builds the Hessian plans.
        if (gaps || p.recovered)
            finish(g, p, gaps, n, r.second_.data(), p.recovered ? &s_->derivatives.layouts() : nullptr,
                   s_->options.threads);
    });
}

}  // namespace kiv::rt
