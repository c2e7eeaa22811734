#include "py/call.hpp"

#include <fmt/format.h>

#include "equation/requests.hpp"
#include "kiv/refuse.hpp"
#include "py/results.hpp"

namespace pyb = pybind11;

namespace kiv::py {

namespace {

// Built in place: moving a small_vector out of a temporary makes GCC warn
// about reading past its inline buffer (a false positive), and costs a copy.
void column_set(std::optional<ColumnSet>& slot, std::size_t count, std::uint64_t n) {
    ColumnSet& s = slot.emplace();
    s.storage.assign(count * n, 0.0);
    for (std::size_t k = 0; k < count; ++k) s.columns.push_back(s.storage.data() + k * n);
}

bool reads_seeds(rt::Want want) {
    return want == rt::Want::Hvp || want == rt::Want::Vjp || want == rt::Want::Jvp;
}

// New arrays start zeroed so no stale memory is ever shown.
ResultArray zeroed(ResultArray a) {
    std::fill(a.mutable_data(), a.mutable_data() + a.size(), 0.0);
    return a;
}

}  // namespace

std::unique_ptr<PyCall> PyCall::make(PyEquation& eq, pyb::handle x, rt::Want want) {
    auto call = std::make_unique<PyCall>();
    call->equation = &eq;
    call->want = want;
    // The array the columns point into, so that writing into Call.x moves the point.
    call->input = rt::detail::to_array(x);
    call->point = std::make_unique<rt::detail::PointBatch>();
    rt::detail::read_array_point(call->input, eq.keys.size(), *call->point);
    const std::uint64_t nout = eq.roots.size();
    if (want == rt::Want::Hessian && nout != 1) refuse(errc::wrong_column_count);

    // An HVP program exists for one output only; for several the arrays are
    // sized from the Jacobian program, whose first two blocks are the HVP's.
    const bool no_program = want == rt::Want::Hvp && nout != 1;
    const auto holder = eq.acquire(no_program ? rt::Want::Jacobian : want, 0);
    const auto& g = *holder->graph;
    const auto& p = *call->point;
    const std::uint64_t n = p.points;
    const std::uint64_t nsym = eq.keys.size();
    if (want != rt::Want::Gradient) {
        ArrayColumns& v = call->values.emplace();
        v.array = zeroed(make_result(nout, {}, p.batched, n));
        for (std::size_t k = 0; k < g.block_sizes[0]; ++k) v.columns.push_back(v.array.mutable_data() + k * n);
    }
    if (want == rt::Want::Value) return call;
    column_set(call->first_columns, g.block_sizes[1], n);
    call->first_order = zeroed(make_result(nout, {nsym}, p.batched, n));
    if (want == rt::Want::Hessian) {
        column_set(call->second_columns, g.block_sizes[2], n);
        call->hessian = zeroed(make_result(1, {nsym, nsym}, p.batched, n));
    }
    return call;
}

void PyCall::operator()() {
    // The kinds that read a direction or weights besides the point are never
    // served: a bound call has only the point's columns to give.
    if (reads_seeds(want)) refuse(errc::wrong_column_count);
    PyEquation& eq = *equation;
    const auto holder = eq.acquire(want, 0);
    rt::detail::Outputs out;
    if (values) out.block[0] = std::span<double* const>(values->columns.data(), values->columns.size());
    if (first_columns)
        out.block[1] = std::span<double* const>(first_columns->columns.data(), first_columns->columns.size());
    if (second_columns)
        out.block[2] = std::span<double* const>(second_columns->columns.data(), second_columns->columns.size());
    const auto& p = *point;
    eq.sweep(want, p.columns.data(), p.count, p.points, out);
    // The sweep may have swapped in a kernel; its graph is the same.
    const auto& g = *holder->graph;
    if (first_order) scatter_jacobian(g, first_columns->storage.data(), p.points, first_order->mutable_data());
    if (hessian) recover_hessian(g, second_columns->storage.data(), p.points, hessian->mutable_data());
}

std::string PyCall::repr() const {
    const auto w = static_cast<std::size_t>(want);
    std::string name = w < rt::want_count ? std::string(rt::want_names[w]) : "?";
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::uint64_t n = point->points;
    return fmt::format("<kiv.Call {} at {} point{}>", name, n, n == 1 ? "" : "s");
}

}  // namespace kiv::py
