#include "py/requests.hpp"

#include <boost/container/small_vector.hpp>

#include "py/points.hpp"
#include "py/results.hpp"

namespace pyb = pybind11;

namespace kiv::py {

namespace {

pyb::object run(PyEquation& eq, rt::Request& request, std::span<const double* const> inputs) {
    Results results(request);
    eq.run(request, inputs, results.pointers());
    return results.object();
}

}  // namespace

pyb::object answer(PyEquation& eq, rt::Want want, pyb::handle x, pyb::handle seeds) {
    using rt::Want;
    eq.check_kind(want);
    rt::detail::PointBatch p;
    rt::detail::read_point(x, eq.keys(), p);
    if (want != Want::Jvp && want != Want::Hvp && want != Want::Vjp) {
        rt::Request request = eq.prepare(want, p.points, p.batched);
        return run(eq, request, {p.columns.data(), p.columns.size()});
    }
    rt::detail::PointBatch s;
    if (want == Want::Vjp)
        rt::detail::read_array_point(seeds, eq.outputs(), s);  // weights: never by name
    else
        rt::detail::read_point(seeds, eq.keys(), s);
    rt::Request request = eq.prepare(want, p.points, p.batched, s.points);
    // The point's columns, then the direction's or the weights'.
    boost::container::small_vector<const double*, 32> inputs(p.columns.begin(), p.columns.end());
    inputs.insert(inputs.end(), s.columns.begin(), s.columns.end());
    return run(eq, request, {inputs.data(), inputs.size()});
}

}  // namespace kiv::py
