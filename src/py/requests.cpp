#include "py/requests.hpp"

#include <boost/container/small_vector.hpp>

#include "py/points.hpp"
#include "py/results.hpp"

namespace pyb = pybind11;

namespace kiv::py {

pyb::object answer(PyEquation& eq, rt::Want want, pyb::handle x, pyb::handle seeds) {
    using rt::Want;
    eq.check_kind(want);
    rt::detail::PointBatch p, s;
    rt::detail::read_point(x, eq.keys(), p);
    const bool seeded = want == Want::Jvp || want == Want::Hvp || want == Want::Vjp;
    if (want == Want::Vjp)
        rt::detail::read_array_point(seeds, eq.outputs(), s);  // weights: never by name
    else if (seeded)
        rt::detail::read_point(seeds, eq.keys(), s);
    rt::Request request = eq.prepare(want, p.points, p.batched, seeded ? s.points : p.points);
    Results results(request);
    // The point's columns, then the direction's or the weights'.
    boost::container::small_vector<const double*, 32> inputs(p.columns.begin(), p.columns.end());
    inputs.insert(inputs.end(), s.columns.begin(), s.columns.end());
    eq.run(request, {inputs.data(), inputs.size()}, results.pointers());
    return results.object();
}

}  // namespace kiv::py
