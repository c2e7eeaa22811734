// Class Call.
#include <cxxabi.h>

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

PyTypeObject* call_type = nullptr;

// The Call behind self when it is a plain, fully made Call; null otherwise.
PyCall* bound_call(PyObject* self) noexcept {
    if (Py_TYPE(self) != call_type) return nullptr;
    auto* inst = reinterpret_cast<pyb::detail::instance*>(self);
    if (!inst->simple_layout || !inst->simple_holder_constructed) return nullptr;
    return static_cast<PyCall*>(inst->simple_value_holder[0]);
}

// The type's call slot. A call without arguments is the whole point of a
// Call, and pybind11's overload resolution took about 90 ns of its 220, so
// it goes straight to the engine, its errors translated as pybind11 does.
// Anything else goes through the registered __call__, whose refusal is
// pybind11's own TypeError.
PyObject* call_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) == 0 && (!kwargs || PyDict_GET_SIZE(kwargs) == 0)) {
        if (PyCall* call = bound_call(self)) {
            try {
                (*call)();
            } catch (pyb::error_already_set& e) {
                e.restore();
                return nullptr;
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (...) {
                pyb::detail::try_translate_exceptions();
                return nullptr;
            }
            Py_RETURN_NONE;
        }
    }
    PyObject* method = PyObject_GetAttrString(self, "__call__");
    if (!method) return nullptr;
    PyObject* out = PyObject_Call(method, args, kwargs);
    Py_DECREF(method);
    return out;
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
    // Set after __call__ is registered, which set the slot to its own lookup.
    call_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    call_type->tp_call = call_slot;
    PyType_Modified(call_type);
}

}  // namespace kiv::py
