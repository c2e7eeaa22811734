#pragma once
// The hot calls that skip pybind11's overload resolution (a bound call, a
// point's value): the C++ object behind an instance, and a body run with
// pybind11's own translation of what it throws. Whatever they do not serve
// goes on to the registered function, which answers as it always has.
#include <cxxabi.h>

#include <pybind11/pybind11.h>

namespace kiv::py {

// The T behind self when self is an instance of exactly type that pybind11
// has fully made; null otherwise (a subclass, an instance made without its
// constructor), for the caller to take pybind11's path.
template <class T>
T* instance_of(PyObject* self, PyTypeObject* type) noexcept {
    if (Py_TYPE(self) != type) return nullptr;
    auto* inst = reinterpret_cast<pybind11::detail::instance*>(self);
    if (!inst->simple_layout || !inst->simple_holder_constructed) return nullptr;
    return static_cast<T*>(inst->simple_value_holder[0]);
}

// body() returns a new reference; what it throws becomes the Python error
// pybind11 raises for it, and null is returned.
template <class Body>
PyObject* translated(Body&& body) {
    try {
        return body();
    } catch (pybind11::error_already_set& e) {
        e.restore();
    } catch (abi::__forced_unwind&) {  // a thread ended by the runtime: let it unwind
        throw;
    } catch (...) {
        pybind11::detail::try_translate_exceptions();
    }
    return nullptr;
}

// Calls fn, the function of a registered method, with self before args: the
// path of every call a slot does not serve.
inline PyObject* call_registered(PyObject* fn, PyObject* self, PyObject* args, PyObject* kwargs) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    PyObject* all = PyTuple_New(n + 1);
    if (!all) return nullptr;
    PyTuple_SET_ITEM(all, 0, Py_NewRef(self));
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(all, i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
    PyObject* out = PyObject_Call(fn, all, kwargs);
    Py_DECREF(all);
    return out;
}

// The function registered as name on cls, kept for the life of the process.
inline PyObject* registered(pybind11::handle cls, const char* name) {
    return pybind11::object(cls.attr(name)).release().ptr();
}

// Puts slot in cls's call slot and returns the registered __call__ it stands
// in front of. Called after __call__ is registered, which set the slot to its
// own lookup.
inline PyObject* install_call_slot(pybind11::handle cls, ternaryfunc slot) {
    PyObject* fn = registered(cls, "__call__");
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    type->tp_call = slot;
    PyType_Modified(type);
    return fn;
}

}  // namespace kiv::py
