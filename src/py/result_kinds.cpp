// kiv's own: _result_kinds, what the table of result kinds tells Python code
// of each kind (kiv.dask reads it rather than keeping a copy).
#include "equation/kinds.hpp"
#include "py/register.hpp"

namespace pyb = pybind11;

namespace kiv::py {

namespace {

pyb::object seeds_name(rt::Seeds s) {
    switch (s) {
        case rt::Seeds::none: return pyb::none();
        case rt::Seeds::direction: return pyb::str("direction");
        case rt::Seeds::weights: return pyb::str("weights");
    }
    return pyb::none();
}

}  // namespace

void register_result_kinds(pyb::module_& m) {
    pyb::list kinds;
    for (const rt::KindRow& row : rt::kinds) {
        pyb::dict d;
        d["want"] = pyb::cast(row.want);
        d["method"] = pyb::str(row.method.data(), row.method.size());
        d["seeds"] = seeds_name(row.seeds);
        d["call"] = row.bound();
        d["dask"] = row.mapped();
        kinds.append(d);
    }
    m.attr("_result_kinds") = pyb::tuple(kinds);
}

}  // namespace kiv::py
