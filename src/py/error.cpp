/*
 * Turns the engine's C++ refusals into Python exceptions. Registration creates the Error type,
 * then a translator that builds an instance for each refusal, sets its code and attaches a note,
 * and last the errc enum. The type lives in a global because the translator runs long after
 * registration has returned.
 */
#include "py/error.hpp"

#include <pybind11/native_enum.h>

#include "kiv/noted_error.hpp"
#include "py/text.hpp"

namespace pyb = pybind11;

namespace kiv::py {

namespace {
// The Error type object, alive until process exit.
PyObject* error_type = nullptr;

// What a refusal means where its site had nothing to add.
const char* general_note(errc code) {
    switch (code) {
        case errc::no_arena:
            return "var() names a symbol only while kiv.equation runs a model: "
                   "kiv.equation(lambda: kiv.var(\"x\") * 2), or kiv.equation(\"x * 2\")";
        case errc::not_univariate:
            return "this takes an equation of exactly one output (the message's \"symbol\" means output), and this "
                   "one has several: make an equation of the one output, such as kiv.equation(texts[k])";
        default: return nullptr;
    }
}

void raise(const PyError& e, std::string_view note) {
    pyb::object instance = pyb::reinterpret_borrow<pyb::object>(error_type)(pyb::str(e.what()));
    instance.attr("code") = pyb::cast(e.code);
    // A note from the refusing site wins; the general one only fills an empty place, and a code
    // without one gets no note.
    if (note.empty()) {
        if (const char* general = general_note(e.code)) note = general;
    }
    if (!note.empty()) instance.attr("add_note")(decoded(note));
    PyErr_SetObject(error_type, instance.ptr());
}
}  // namespace

void register_errors(pyb::module_& m) {
    auto name = m.attr("__name__").cast<std::string>() + ".Error";
    // The new reference stays with the global; the module attribute takes its own.
    error_type = PyErr_NewException(name.c_str(), PyExc_RuntimeError, nullptr);
    if (!error_type) throw pyb::error_already_set();
    m.attr("Error") = pyb::handle(error_type);

    pyb::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const NotedError& e) {
            // Must come before the PyError handler, which would also catch a NotedError and drop
            // its note. Other exception types leave the lambda, and pybind11 tries the next
            // translator.
            raise(e, e.note());
        } catch (const PyError& e) {
            raise(e, {});
        }
    });

    pyb::native_enum<errc> en(m, "errc", "enum.IntEnum", "Why kiv refused; Error.code carries one.");
    // The index serves as the enum value, so errc_table must be in the order of errc's values.
    for (std::size_t i = 0; i < errc_count; ++i)
        en.value(errc_table[i].name.data(), static_cast<errc>(i), errc_table[i].message.data());
    en.finalize();
}

}  // namespace kiv::py
