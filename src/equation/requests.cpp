/*
 * Evaluates an equation for Python callers: its value, first and second derivatives, and products
 * with a direction or weights. An entry point reads the point into column pointers, acquires the
 * program of the wanted kind, and sweeps it into output columns grouped in up to three blocks.
 * Values and products land straight in the arrays handed back, while Jacobian and Hessian entries
 * go to scratch first and are then spread into dense arrays. The Hessians of several outputs skip
 * the sweep: one cached graph is interpreted at a single point and its registers are read in block
 * order.
 */
#include "equation/requests.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include <boost/container/small_vector.hpp>

#include "py/points.hpp"
#include "kiv/refuse.hpp"
#include "py/results.hpp"
#include "rt/graph.hpp"
#include "rt/interp/interpret.hpp"

namespace pyb = pybind11;

namespace kiv::py {

namespace {

using rt::Want;
using rt::detail::Outputs;
using rt::detail::PointBatch;

// Marks a scatter slot that no Hessian column uses. With all bits set it cannot equal a real
// column index.
constexpr std::uint64_t kNone = ~std::uint64_t{0};

// The value part of a result: a float for one output at an unbatched point,
// otherwise an array; either way a set of output columns to fill.
struct ValueResult {
    double scalar = 0.0;
    std::optional<ResultArray> array;  // not made for a float result: an empty array costs time
    boost::container::small_vector<double*, 8> cols;
    bool is_scalar = false;

    ValueResult(std::uint64_t nout, const PointBatch& p) {
        if (nout == 1 && !p.batched) {
            is_scalar = true;
            // The column points at this object's own member, so a copied or moved ValueResult
            // would still send the sweep to the old one. One double is enough because this branch
            // is for a point without a point axis.
            cols.push_back(&scalar);
        } else {
            array = make_result(nout, {}, p.batched, p.points);
            for (std::uint64_t k = 0; k < nout; ++k) cols.push_back(array->mutable_data() + k * p.points);
        }
    }
    // Call it after the sweep: the float is made from whatever the scalar holds at that moment.
    pyb::object object() const { return is_scalar ? pyb::object(pyb::float_(scalar)) : pyb::object(*array); }
};

struct Scratch {
    std::vector<double> data;
    std::vector<double*> cols;
    // Takes pointers into data, so data must not be resized afterwards. The scatter functions read
    // entry e at e * n, the layout these columns have to follow.
    Scratch(std::size_t count, std::uint64_t n) : data(count * n) { cols = columns_of(data.data(), count, n); }
};

template <class C>
std::span<double* const> span_of(C* c) {
    // A null block becomes an empty span, which is how a kind leaves out a block it does not
    // produce.
    return c ? std::span<double* const>(c->data(), c->size()) : std::span<double* const>();
}

// The result holds views only, so the column lists must outlive the sweep that receives it.
template <class A, class B, class C>
Outputs outputs(A* b0, B* b1, C* b2) {
    Outputs o;
    o.block[0] = span_of(b0);
    o.block[1] = span_of(b1);
    o.block[2] = span_of(b2);
    return o;
}

using NoColumns = std::vector<double*>;
// Typed, because the template parameters of outputs cannot be deduced from a bare nullptr.
constexpr NoColumns* none = nullptr;

// Input columns of a point followed by those of a direction or weights.
std::vector<const double*> joined(const PointBatch& a, const PointBatch& b) {
    // The order is what the program reads: symbols first, then seeds. With 3 symbols and 2
    // weights, columns 0 to 2 are the point and 3 to 4 the weights. Pointers are copied, not
    // numbers, so both batches must stay alive through the sweep.
    std::vector<const double*> cols(a.columns.begin(), a.columns.end());
    cols.insert(cols.end(), b.columns.begin(), b.columns.end());
    return cols;
}

std::uint64_t nsym_of(const PyEquation& eq) { return eq.keys.size(); }

}  // namespace

void scatter_jacobian(const rt::Graph<double>& g, const double* entries, std::uint64_t n, double* dense) {
    const std::uint64_t nsym = g.jacobian_columns;
    const std::uint64_t rows = g.jacobian_rowptr.empty() ? 0 : g.jacobian_rowptr.size() - 1;
    std::fill(dense, dense + rows * nsym * n, 0.0);
    // With no points the scratch columns have no storage (a null pointer that
    // memcpy may not be given, even for zero bytes).
    if (n == 0) return;
    // Entry e of row i supplies n consecutive doubles. With 3 symbols and 2 points, an entry in
    // row 1, column 2 goes to cell 5, which starts at dense + 10.
    for (std::uint64_t i = 0; i < rows; ++i)
        for (auto e = g.jacobian_rowptr[i]; e < g.jacobian_rowptr[i + 1]; ++e)
            std::memcpy(dense + (i * nsym + g.jacobian_col[e]) * n, entries + e * n, n * sizeof(double));
}

void recover_hessian(const rt::Graph<double>& g, const double* entries, std::uint64_t n, double* dense) {
    const std::uint64_t nsym = g.names.size();
    std::fill(dense, dense + nsym * nsym * n, 0.0);
    // Having no symbols must stop here, since the loop takes p modulo nsym.
    if (nsym == 0 || n == 0) return;
    // Slots run colour by colour, nsym rows to each. With 3 symbols, slot 4 is colour 1, row 1; if
    // its scatter value is 2, the entry named by hessian_cell[4] fills row 1, column 2. Cells that
    // no slot reaches keep the zero written above.
    for (std::size_t p = 0; p < g.hessian_scatter.size(); ++p) {
        const std::uint64_t j = g.hessian_scatter[p];
        if (j == kNone) continue;
        const std::uint64_t k = p % nsym;
        std::memcpy(dense + (k * nsym + j) * n, entries + g.hessian_cell[p] * n, n * sizeof(double));
    }
}

pyb::object evaluate(PyEquation& eq, pyb::handle x) {
    PointBatch p;
    rt::detail::read_point(x, eq.keys, p);
    const auto nout = eq.acquire(Want::Value, 0)->graph->block_sizes[0];
    ValueResult value(nout, p);
    eq.sweep(Want::Value, p.columns.data(), p.count, p.points, outputs(&value.cols, none, none));
    return value.object();
}

pyb::object gradient(PyEquation& eq, pyb::handle x) {
    PointBatch p;
    rt::detail::read_point(x, eq.keys, p);
    // Held by value because g refers into its graph and is read again after the sweep.
    const auto holder = eq.acquire(Want::Gradient, 0);
    const auto& g = *holder->graph;
    Scratch first(g.block_sizes[1], p.points);
    eq.sweep(Want::Gradient, p.columns.data(), p.count, p.points, outputs(none, &first.cols, none));
    const std::uint64_t nout = eq.roots.size();
    ResultArray dense = make_result(nout, {nsym_of(eq)}, p.batched, p.points);
    scatter_jacobian(g, first.data.data(), p.points, dense.mutable_data());
    return dense;
}

pyb::tuple jacobian(PyEquation& eq, pyb::handle x) {
    PointBatch p;
    rt::detail::read_point(x, eq.keys, p);
    const auto holder = eq.acquire(Want::Jacobian, 0);
    const auto& g = *holder->graph;
    ValueResult value(g.block_sizes[0], p);
    Scratch first(g.block_sizes[1], p.points);
    eq.sweep(Want::Jacobian, p.columns.data(), p.count, p.points, outputs(&value.cols, &first.cols, none));
    ResultArray dense = make_result(eq.roots.size(), {nsym_of(eq)}, p.batched, p.points);
    scatter_jacobian(g, first.data.data(), p.points, dense.mutable_data());
    return pyb::make_tuple(value.object(), dense);
}

pyb::tuple jvp(PyEquation& eq, pyb::handle x, pyb::handle v) {
    PointBatch p, d;
    rt::detail::read_point(x, eq.keys, p);
    rt::detail::read_point(v, eq.keys, d);
    // One point count drives the sweep over both sets of columns, so they must agree. Only the
    // counts are compared; the shape of the results follows x alone.
    if (p.points != d.points) refuse(errc::wrong_direction);
    const auto nout = eq.acquire(Want::Jvp, 0)->graph->block_sizes[0];
    ValueResult value(nout, p);
    ResultArray tangent = make_result(nout, {}, p.batched, p.points);
    auto tcols = columns_of(tangent.mutable_data(), nout, p.points);
    const auto cols = joined(p, d);
    eq.sweep(Want::Jvp, cols.data(), cols.size(), p.points, outputs(&value.cols, &tcols, none));
    return pyb::make_tuple(value.object(), tangent);
}

pyb::tuple vjp(PyEquation& eq, pyb::handle x, pyb::handle w) {
    PointBatch p, weights;
    rt::detail::read_point(x, eq.keys, p);
    const std::uint64_t nout = eq.roots.size();
    // Weights are read by output position, one per root, rather than by symbol key.
    rt::detail::read_array_point(w, nout, weights);
    if (p.points != weights.points) refuse(errc::wrong_direction);
    eq.acquire(Want::Vjp, 0);
    ValueResult value(nout, p);
    ResultArray product = make_result(1, {nsym_of(eq)}, p.batched, p.points);
    auto pcols = columns_of(product.mutable_data(), nsym_of(eq), p.points);
    const auto cols = joined(p, weights);
    eq.sweep(Want::Vjp, cols.data(), cols.size(), p.points, outputs(&value.cols, &pcols, none));
    return pyb::make_tuple(value.object(), product);
}

pyb::tuple hvp(PyEquation& eq, pyb::handle x, pyb::handle v) {
    if (eq.roots.size() != 1) refuse(errc::not_univariate);
    PointBatch p, d;
    rt::detail::read_point(x, eq.keys, p);
    rt::detail::read_point(v, eq.keys, d);
    if (p.points != d.points) refuse(errc::wrong_direction);
    const auto holder = eq.acquire(Want::Hvp, 0);
    const auto& g = *holder->graph;
    ValueResult value(1, p);
    // The gradient arrives as sparse entries and needs scattering, whereas the product is dense
    // already and is written in place.
    Scratch first(g.block_sizes[1], p.points);
    const std::uint64_t nsym = nsym_of(eq);
    ResultArray product = make_result(1, {nsym}, p.batched, p.points);
    auto pcols = columns_of(product.mutable_data(), nsym, p.points);
    const auto cols = joined(p, d);
    eq.sweep(Want::Hvp, cols.data(), cols.size(), p.points, outputs(&value.cols, &first.cols, &pcols));
    ResultArray grad = make_result(1, {nsym}, p.batched, p.points);
    scatter_jacobian(g, first.data.data(), p.points, grad.mutable_data());
    return pyb::make_tuple(value.object(), grad, product);
}

namespace {

pyb::tuple hessian_several(PyEquation& eq, const PointBatch& p) {
    // A batch of exactly one point passes and keeps its point axis; an empty or longer one is
    // refused.
    if (p.batched && p.points != 1) refuse(errc::wrong_column_count);
    const auto& plans = eq.hessian_plans();
    // Built on the first call and kept on the equation. The order in which blocks are filled here
    // fixes the order in which registers are read below.
    if (!eq.multi_hessian) {
        std::array<std::vector<rt::NodeId>, 3> blocks;
        blocks[0] = eq.roots;
        for (const auto& plan : plans) {
            blocks[1].insert(blocks[1].end(), plan.partial.begin(), plan.partial.end());
            blocks[2].insert(blocks[2].end(), plan.compressed.begin(), plan.compressed.end());
            // Each plan's zero follows its compressed entries, and the reading loop steps over it
            // with the + 1; change both together.
            blocks[2].push_back(plan.zero);
        }
        eq.arena->sealed = true;
        eq.multi_hessian = MultiHessian{rt::make_graph(*eq.arena, std::move(blocks), {}, true)};
    }
    const rt::Graph<double>& g = *eq.multi_hessian->graph;
    const std::size_t nsym = eq.keys.size();
    const std::size_t nout = eq.roots.size();
    std::vector<double> in(nsym);
    for (std::size_t k = 0; k < nsym; ++k) in[k] = p.columns[k][0];
    // At least one register, so that a program without steps still has storage.
    std::vector<double> regs(std::max<std::size_t>(g.steps.size(), 1));
    rt::detail::run_scalar(g, in.data(), regs.data());
    auto reg_of = [&](std::size_t output) { return regs[g.output_registers[output]]; };

    ResultArray values = make_result(nout, {}, p.batched, 1, false);
    ResultArray jac = make_result(nout, {nsym}, p.batched, 1, false);
    ResultArray hes = make_result(nout, {nsym, nsym}, p.batched, 1, false);
    double* v = values.mutable_data();
    double* J = jac.mutable_data();
    double* H = hes.mutable_data();
    std::size_t o = 0;
    for (std::size_t i = 0; i < nout; ++i) v[i] = reg_of(o++);
    for (std::size_t i = 0; i < nout; ++i)
        for (std::size_t k = 0; k < nsym; ++k) J[i * nsym + k] = reg_of(o++);
    for (std::size_t i = 0; i < nout; ++i) {
        const auto& col = plans[i].coloring;
        const std::size_t base = o;
        // Moves past this output's entries and its trailing zero. With 2 outputs and 3 symbols the
        // second block starts at 2 + 6 = 8; if the first plan has 4 entries, the next base is 13.
        o += plans[i].compressed.size() + 1;
        for (std::size_t l = 0; l < nsym; ++l)
            for (std::size_t k = 0; k < nsym; ++k) {
                // Columns sharing a colour share compressed slots, so a slot belongs to column k
                // only if scatter names k. With 3 symbols, column 2 of colour 1 looks at slot 3
                // for row 0; any other value there means the cell is zero.
                const std::uint64_t c = col.color[k];
                const std::size_t at = c * nsym + l;
                H[(i * nsym + l) * nsym + k] = col.scatter[at] == k ? reg_of(base + col.cell[at]) : 0.0;
            }
    }
    return pyb::make_tuple(values, jac, hes);
}

}  // namespace

pyb::tuple hessian(PyEquation& eq, pyb::handle x) {
    PointBatch p;
    rt::detail::read_point(x, eq.keys, p);
    if (eq.roots.size() != 1) return hessian_several(eq, p);
    const auto holder = eq.acquire(Want::Hessian, 0);
    const auto& g = *holder->graph;
    ValueResult value(1, p);
    Scratch first(g.block_sizes[1], p.points);
    Scratch second(g.block_sizes[2], p.points);
    eq.sweep(Want::Hessian, p.columns.data(), p.count, p.points, outputs(&value.cols, &first.cols, &second.cols));
    const std::uint64_t nsym = nsym_of(eq);
    ResultArray grad = make_result(1, {nsym}, p.batched, p.points);
    scatter_jacobian(g, first.data.data(), p.points, grad.mutable_data());
    ResultArray hes = make_result(1, {nsym, nsym}, p.batched, p.points);
    recover_hessian(g, second.data.data(), p.points, hes.mutable_data());
    return pyb::make_tuple(value.object(), grad, hes);
}

// Counts the colours of the first output's plan: scatter has one slot per symbol for each colour,
// so 8 slots over 4 symbols give 2. Having no outputs or no symbols gives 0, which also avoids
// dividing by zero.
std::uint64_t hessian_colors(PyEquation& eq) {
    const auto& plans = eq.hessian_plans();
    if (plans.empty() || plans[0].coloring.color.empty()) return 0;
    return plans[0].coloring.scatter.size() / plans[0].coloring.color.size();
}

}  // namespace kiv::py
