#include "py/call.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "equation/kinds.hpp"

namespace pyb = pybind11;

namespace kiv::py {

namespace {

// New arrays start zeroed so no stale memory is ever shown.
ResultArray zeroed(const rt::ResultShape& shape) {
    ResultArray a = array_of(shape);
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
    rt::detail::read_array_point(call->input, eq.keys().size(), *call->point);
    call->request = eq.prepare_bound(want, call->point->points, call->point->batched);
    // The request states the arrays the kind's row names, in this order.
    auto shapes = call->request.results();
    const std::uint8_t arrays = rt::kind(want).call;
    std::size_t i = 0;
    if (arrays & rt::call_value) call->values = zeroed(shapes[i++]);
    if (arrays & rt::call_first_order) call->first_order = zeroed(shapes[i++]);
    if (arrays & rt::call_hessian) call->hessian = zeroed(shapes[i++]);
    return call;
}

void PyCall::operator()() {
    std::array<double*, 3> results{};
    std::size_t count = 0;
    for (auto* a : {&values, &first_order, &hessian})
        if (*a) results[count++] = (*a)->mutable_data();
    const auto& p = *point;
    equation->run(request, {p.columns.data(), p.columns.size()}, {results.data(), count});
}

std::string PyCall::repr() const {
    const auto w = static_cast<std::size_t>(want);
    std::string name = w < rt::want_count ? std::string(rt::want_names[w]) : "?";
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::uint64_t n = point->points;
    return fmt::format("<kiv.Call {} at {} point{}>", name, n, n == 1 ? "" : "s");
}

}  // namespace kiv::py
