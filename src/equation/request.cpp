// The requests of an equation: what each result kind fills, and its sweep.
#include <algorithm>
#include <initializer_list>

#include <boost/container/small_vector.hpp>

#include "equation/host_lock.hpp"
#include "equation/state.hpp"
#include "kiv/refuse.hpp"
#include "rt/cache/cache_path.hpp"
#include "rt/derive/recover.hpp"
#include "rt/graph.hpp"
#include "rt/interp/sweep.hpp"

namespace kiv::rt {

namespace {

using detail::CompiledPtr;
using detail::Outputs;
using py::refuse;
using Columns = boost::container::small_vector<double*, 16>;

// An array with one leading axis per dimension, the output axis dropped for
// one output (when drop_outputs), and a trailing point axis when batched.
ResultShape array_shape(std::uint64_t nout, std::initializer_list<std::uint64_t> rest, bool batched,
                        std::uint64_t n, bool drop_outputs = true) {
    ResultShape s;
    if (!(drop_outputs && nout == 1)) s.dims[s.rank++] = nout;
    for (auto d : rest) s.dims[s.rank++] = d;
    if (batched) s.dims[s.rank++] = n;
    return s;
}

// The value part of a method's result: a float for one output at a point
// without a point axis, otherwise an array.
ResultShape value_shape(std::uint64_t nout, bool batched, std::uint64_t n) {
    if (nout == 1 && !batched) {
        ResultShape s;
        s.scalar = true;
        return s;
    }
    return array_shape(nout, {}, batched, n);
}

// The kinds whose block 1 holds sparse Jacobian entries, written into a dense result.
bool scatters(Want w) { return w == Want::Jacobian || w == Want::Gradient || w == Want::Hessian || w == Want::Hvp; }

bool reads_seeds(Want w) { return w == Want::Hvp || w == Want::Vjp || w == Want::Jvp; }

// Rows of a result laid out row-major with n points per row.
void rows(Columns& out, double* data, std::uint64_t count, std::uint64_t n) {
    out.clear();
    for (std::uint64_t k = 0; k < count; ++k) out.push_back(data + k * n);
}

std::span<double* const> span_of(const Columns& c) { return {c.data(), c.size()}; }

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

}  // namespace

void Equation::check_kind(Want want) const {
    if (want == Want::Hvp && s_->roots.size() != 1) refuse(errc::not_univariate);
}

Request Equation::prepare(Want want, std::uint64_t n, bool batched, std::uint64_t seed_points) {
    if (seed_points != n) refuse(errc::wrong_direction);
    Request r;
    r.want_ = want;
    r.n_ = n;
    const std::uint64_t nout = s_->roots.size();
    const std::uint64_t nsym = s_->names.size();
    if (want == Want::Hessian && nout != 1) {
        // The Hessians of several outputs: one point, no output axis dropped.
        if (batched && n != 1) refuse(errc::wrong_column_count);
        r.several_ = true;
        r.shapes_ = {array_shape(nout, {}, batched, 1, false), array_shape(nout, {nsym}, batched, 1, false),
                     array_shape(nout, {nsym, nsym}, batched, 1, false)};
        r.count_ = 3;
        return r;
    }
    // The one acquisition of this request's program: run uses it as it is.
    r.holder_ = s_->acquire(want, n);
    const Graph<double>& g = *r.holder_->graph;
    switch (want) {
        case Want::Value:
            r.shapes_[r.count_++] = value_shape(g.block_sizes[0], batched, n);
            break;
        case Want::Jacobian:
            r.shapes_[r.count_++] = value_shape(g.block_sizes[0], batched, n);
            r.shapes_[r.count_++] = array_shape(nout, {nsym}, batched, n);
            break;
        case Want::Gradient:
            r.shapes_[r.count_++] = array_shape(nout, {nsym}, batched, n);
            break;
        case Want::Hessian:
            r.shapes_[r.count_++] = value_shape(1, batched, n);
            r.shapes_[r.count_++] = array_shape(1, {nsym}, batched, n);
            r.shapes_[r.count_++] = array_shape(1, {nsym, nsym}, batched, n);
            break;
        case Want::Hvp:
            r.shapes_[r.count_++] = value_shape(1, batched, n);
            r.shapes_[r.count_++] = array_shape(1, {nsym}, batched, n);
            r.shapes_[r.count_++] = array_shape(1, {nsym}, batched, n);
            break;
        case Want::Vjp:
            r.shapes_[r.count_++] = value_shape(nout, batched, n);
            r.shapes_[r.count_++] = array_shape(1, {nsym}, batched, n);
            break;
        case Want::Jvp:
            r.shapes_[r.count_++] = value_shape(g.block_sizes[0], batched, n);
            r.shapes_[r.count_++] = array_shape(g.block_sizes[0], {}, batched, n);
            break;
    }
    // Every entry is written by the sweep before it is read: no zero-fill.
    if (want == Want::Hessian) r.second_.resize(g.block_sizes[2] * n, boost::container::default_init);
    return r;
}

Request Equation::prepare_bound(Want want, std::uint64_t n, bool batched) {
    const std::uint64_t nout = s_->roots.size();
    const std::uint64_t nsym = s_->names.size();
    if (want == Want::Hessian && nout != 1) refuse(errc::wrong_column_count);
    Request r;
    r.want_ = want;
    r.n_ = n;
    r.bound_ = true;
    // An HVP program exists for one output only; for several the arrays are
    // sized from the Jacobian program, whose first two blocks are the HVP's.
    const bool no_program = want == Want::Hvp && nout != 1;
    r.holder_ = s_->acquire(no_program ? Want::Jacobian : want, 0);
    const Graph<double>& g = *r.holder_->graph;
    if (want != Want::Gradient) r.shapes_[r.count_++] = array_shape(nout, {}, batched, n);
    if (want == Want::Value) return r;
    r.shapes_[r.count_++] = array_shape(nout, {nsym}, batched, n);
    if (want == Want::Hessian) r.shapes_[r.count_++] = array_shape(1, {nsym, nsym}, batched, n);
    // Every entry is written by the sweep before it is read: no zero-fill.
    if (want == Want::Hessian) r.second_.resize(g.block_sizes[2] * n, boost::container::default_init);
    return r;
}

void Equation::run(Request& r, std::span<const double* const> inputs, std::span<double* const> results) {
    // A bound call has only the point's columns to give.
    if (r.bound_ && reads_seeds(r.want_)) refuse(errc::wrong_column_count);
    if (r.several_) {
        s_->hessians_at(inputs.data(), results);
        return;
    }
    const std::uint64_t n = r.n_;
    // A bound request runs again and again: each run picks up a kernel that
    // became ready since the last. Its graph is the one it was prepared with.
    if (r.bound_) s_->refresh(r.want_, n, r.holder_);
    const Graph<double>& g = *r.holder_->graph;
    Columns value, direct, first, second;
    Outputs out;
    if (r.want_ != Want::Gradient) {
        rows(value, results[0], g.block_sizes[0], n);
        out.block[0] = span_of(value);
    }
    if (scatters(r.want_)) {
        entry_rows(g, results[r.want_ == Want::Gradient ? 0 : 1], n, first);
        out.block[1] = span_of(first);
    }
    if (r.want_ == Want::Vjp || r.want_ == Want::Jvp) {
        rows(direct, results[1], g.block_sizes[1], n);
        out.block[1] = span_of(direct);
    }
    if (r.want_ == Want::Hessian) {
        rows(second, r.second_.data(), g.block_sizes[2], n);
        out.block[2] = span_of(second);
    }
    if (r.want_ == Want::Hvp) {
        rows(direct, results[2], g.block_sizes[2], n);
        out.block[2] = span_of(direct);
    }
    s_->sweep(r.want_, r.holder_, inputs.data(), inputs.size(), n, out);
    const bool gaps = scatters(r.want_) && has_gaps(g);
    if (!gaps && r.want_ != Want::Hessian) return;
    // The cells no entry reaches, and the Hessian's, laid out in parts by
    // point range: each thread writes (and first touches) its own points.
    double* jacobian = results[r.want_ == Want::Gradient ? 0 : 1];
    // Only a Hessian reads its layouts: taking them builds the Hessian plans.
    const std::vector<detail::HessianLayout>* layouts = r.want_ == Want::Hessian ? &s_->hessian_layouts() : nullptr;
    const detail::Split split{s_->options.threads, 0};
    const std::uint64_t cells = r.want_ == Want::Hessian ? g.names.size() * g.names.size() : 0;
    run_sized(n * (g.block_sizes[1] + cells), [&] {
        detail::split_points(n, split, [&](std::uint64_t begin, std::uint64_t end) {
            if (gaps) zero_gaps(g, jacobian, n, begin, end);
            if (r.want_ != Want::Hessian) return;
            if (layouts->empty()) {
                for (std::uint64_t k = 0; k < cells; ++k) std::fill(results[2] + k * n + begin, results[2] + k * n + end, 0.0);
            } else {
                detail::recover_hessian((*layouts)[0], r.second_.data(), n, results[2], begin, end);
            }
        });
    });
}

void Equation::State::sweep(Want kind, const CompiledPtr& holder, const double* const* columns, std::size_t count,
                            std::uint64_t n, const Outputs& outputs) {
    detail::check_columns(*holder->graph, count, outputs);
    const auto k = static_cast<std::size_t>(kind);
    const std::uint64_t size = n * std::max<std::uint64_t>(holder->graph->steps.size(), 1);
    // Read with the host's lock held, which guards the options.
    const detail::Split split{options.threads, options.codegen.lanes.width_};
    auto work = [&](const detail::Compiled<double>& h) {
        if (n == 1 && cache)
            detail::cached_sweep((*cache)[k], indexes[k], h, columns, outputs);
        else
            detail::run_program(h, columns, outputs, n, split);
    };
    if (size < kReleaseWork) return work(*holder);
    // The slot's holder may be replaced while the lock is let go.
    const CompiledPtr kept = holder;
    without_host_lock([&] { work(*kept); });
}

void Equation::State::hessians_at(const double* const* columns, std::span<double* const> results) {
    const auto& plans = hessian_plans();
    if (!multi_hessian) {
        std::array<std::vector<NodeId>, 3> blocks;
        blocks[0] = roots;
        for (const auto& plan : plans) {
            blocks[1].insert(blocks[1].end(), plan.partial.begin(), plan.partial.end());
            blocks[2].insert(blocks[2].end(), plan.compressed.begin(), plan.compressed.end());
            blocks[2].push_back(plan.zero);
        }
        GraphExtras extras;
        extras.snapshot = false;  // only ever interpreted here
        multi_hessian = make_graph(*arena, std::move(blocks), std::move(extras), true);
    }
    const Graph<double>& g = *multi_hessian;
    const std::size_t nsym = names.size();
    const std::size_t nout = roots.size();
    std::vector<double> in(nsym);
    for (std::size_t k = 0; k < nsym; ++k) in[k] = columns[k][0];
    std::vector<double> regs(std::max<std::size_t>(g.steps.size(), 1));
    detail::run_scalar(g, in.data(), regs.data());
    auto reg_of = [&](std::size_t output) { return regs[g.output_registers[output]]; };

    double* v = results[0];
    double* J = results[1];
    double* H = results[2];
    std::size_t o = 0;
    for (std::size_t i = 0; i < nout; ++i) v[i] = reg_of(o++);
    for (std::size_t i = 0; i < nout; ++i)
        for (std::size_t k = 0; k < nsym; ++k) J[i * nsym + k] = reg_of(o++);
    const auto& layouts = hessian_layouts();
    std::vector<double> entries;
    for (std::size_t i = 0; i < nout; ++i) {
        entries.resize(plans[i].compressed.size());
        for (std::size_t e = 0; e < entries.size(); ++e) entries[e] = reg_of(o + e);
        o += plans[i].compressed.size() + 1;
        detail::recover_hessian(layouts[i], entries.data(), 1, H + i * nsym * nsym);
    }
}

}  // namespace kiv::rt
