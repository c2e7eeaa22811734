#pragma once
// Symbol names are bytes. Text made from them becomes a Python str the way the
// equation's symbol list shows names: bytes that are not UTF-8 decode as lone
// surrogates (surrogateescape) instead of failing.
#include <string_view>

#include <pybind11/pybind11.h>

namespace kiv::py {

inline pybind11::str decoded(std::string_view bytes) {
    PyObject* s = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogateescape");
    if (!s) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::str>(s);
}

}  // namespace kiv::py
