// Class Call.
#include "kiv/refuse.hpp"
#include "py/call.hpp"
#include "py/register.hpp"
#include "py/slot.hpp"

namespace pyb = pybind11;

namespace kiv::py {

namespace {

// The array itself, or a float for a zero-dimensional result.
pyb::object result(const std::optional<ResultArray>& a) {
    if (!a) refuse(errc::wrong_column_count);
    if (a->ndim() == 0) return pyb::float_(*a->data());
    return *a;
}

PyTypeObject* call_type = nullptr;
PyObject* registered_call = nullptr;

// The type's call slot. A call without arguments is the whole point of a
// Call, and pybind11's overload resolution took about 90 ns of its 220, so
// it goes straight to the engine. Anything else goes through the registered
// __call__, whose refusal is pybind11's own TypeError.
PyObject* call_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) == 0 && (!kwargs || PyDict_GET_SIZE(kwargs) == 0))
        if (PyCall* call = instance_of<PyCall>(self, call_type))
            return translated([&] {
                (*call)();
                return Py_NewRef(Py_None);
            });
    return call_registered(registered_call, self, args, kwargs);
}

}  // namespace

void register_call(pyb::module_& m) {
    pyb::class_<PyCall> cls(m, "Call");
    cls.def("__repr__", &PyCall::repr)
        .def("__call__", [](PyCall& c) { c(); })
        .def_property_readonly("x", [](const PyCall& c) { return c.input; })
        .def_property_readonly("value", [](const PyCall& c) { return result(c.values); })
        .def_property_readonly("jacobian", [](const PyCall& c) { return result(c.first_order); })
        .def_property_readonly("hessian", [](const PyCall& c) { return result(c.hessian); });
    call_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    registered_call = install_call_slot(cls, call_slot);
}

}  // namespace kiv::py
