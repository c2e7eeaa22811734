#pragma once
// A Python exception of kiv's own wording with an exception note that says what
// to write instead (the notes kiv's Errors carry, for the TypeErrors and
// ValueErrors raised in the bindings).
#include <string>

#include <pybind11/pybind11.h>

namespace kiv::py {

[[noreturn]] inline void raise_noted(PyObject* type, const std::string& message, const std::string& note) {
    pybind11::object error = pybind11::reinterpret_borrow<pybind11::object>(type)(message);
    error.attr("add_note")(note);
    PyErr_SetObject(type, error.ptr());
    throw pybind11::error_already_set();
}

// The name of an object's type, as Python prints it.
inline std::string type_name(pybind11::handle obj) {
    return pybind11::str(pybind11::type::handle_of(obj).attr("__name__")).cast<std::string>();
}

}  // namespace kiv::py
