// Class Call.
#include "kiv/refuse.hpp"
#include "py/call.hpp"
#include "py/register.hpp"

namespace pyb = pybind11;

namespace kiv::py {

namespace {

// The array itself, or a float for a zero-dimensional result.
pyb::object result(const std::optional<ResultArray>& a) {
    if (!a) refuse(errc::wrong_column_count);
    if (a->ndim() == 0) return pyb::float_(*a->data());
    return *a;
}

}  // namespace

void register_call(pyb::module_& m) {
    pyb::class_<PyCall>(m, "Call")
        .def("__repr__", &PyCall::repr)
        .def("__call__", [](PyCall& c) { c(); })
        .def_property_readonly("x", [](const PyCall& c) { return c.input; })
        .def_property_readonly("value", [](const PyCall& c) { return result(c.values); })
        .def_property_readonly("jacobian", [](const PyCall& c) { return result(c.first_order); })
        .def_property_readonly("hessian", [](const PyCall& c) { return result(c.hessian); });
}

}  // namespace kiv::py
