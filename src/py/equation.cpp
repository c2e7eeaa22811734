/*
 * Moves an engine equation into its Python-side object and decodes each symbol name once, keeping
 * the same string objects in keys_ and in the tuple.
 */
#include "py/equation.hpp"

#include <memory>

#include "py/text.hpp"
#include "py/unpadded.hpp"

namespace pyb = pybind11;

namespace kiv::py {

PyEquation::PyEquation(rt::Equation&& eq) : rt::Equation(std::move(eq)) {
    const auto& names = this->names();
    keys_.reserve(names.size());
    pyb::tuple t(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        PyObject* s = decoded(names[i]).release().ptr();
        // Interning may swap s for an existing string and adjusts the references itself, hence
        // release before and steal after.
        PyUnicode_InternInPlace(&s);
        auto key = pyb::reinterpret_steal<pyb::object>(s);
        t[i] = key;
        keys_.push_back(std::move(key));
    }
    key_tuple_ = std::move(t);
    keys_.misordered = misordered_numbers(names);
}

pyb::object PyEquation::wrap(rt::Equation&& eq) { return pyb::cast(std::make_unique<PyEquation>(std::move(eq))); }

}  // namespace kiv::py
