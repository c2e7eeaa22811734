#include "py/error.hpp"

#include <pybind11/native_enum.h>

namespace pyb = pybind11;

namespace kiv::py {

namespace {
// The Error type object, alive until process exit.
PyObject* error_type = nullptr;
}  // namespace

void register_errors(pyb::module_& m) {
    auto name = m.attr("__name__").cast<std::string>() + ".Error";
    error_type = PyErr_NewException(name.c_str(), PyExc_RuntimeError, nullptr);
    if (!error_type) throw pyb::error_already_set();
    m.attr("Error") = pyb::handle(error_type);

    pyb::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const PyError& e) {
            pyb::object instance = pyb::reinterpret_borrow<pyb::object>(error_type)(pyb::str(e.what()));
            instance.attr("code") = pyb::cast(e.code);
            PyErr_SetObject(error_type, instance.ptr());
        }
    });

    pyb::native_enum<errc> en(m, "errc", "enum.IntEnum", "Why kiv refused; Error.code carries one.");
    for (std::size_t i = 0; i < errc_count; ++i)
        en.value(errc_table[i].name.data(), static_cast<errc>(i), errc_table[i].message.data());
    en.finalize();
}

}  // namespace kiv::py
