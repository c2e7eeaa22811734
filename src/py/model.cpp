#include "py/model.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "kiv/refuse.hpp"
#include "py/equation.hpp"
#include "py/expression.hpp"

namespace pyb = pybind11;

namespace kiv::py {

namespace {

// The cast error of one output, raised as a TypeError that names the output and
// its type. pybind11 would throw its own cast errors, and the one for None is
// the "try the next overload" signal: the model would be called a second time.
const PyExpression& expression_of(pyb::handle item, std::size_t index) {
    try {
        return item.cast<const PyExpression&>();
    } catch (const pyb::cast_error&) {
    } catch (const pyb::reference_cast_error&) {
    }
    throw pyb::type_error(fmt::format("Unable to cast Python instance of type {} to Expression (output {})",
                                      pyb::str(pyb::type::handle_of(item)).cast<std::string>(), index));
}

// The outputs a model returned: one expression, or a list or tuple of them.
std::vector<rt::NodeId> collect_roots(pyb::handle obj, rt::Arena& arena) {
    pyb::tuple items;
    if (pyb::isinstance<pyb::list>(obj) || pyb::isinstance<pyb::tuple>(obj))
        items = pyb::tuple(pyb::reinterpret_borrow<pyb::object>(obj));
    else
        items = pyb::make_tuple(obj);
    if (items.empty()) refuse(errc::no_graph);
    std::vector<rt::NodeId> out;
    out.reserve(items.size());
    for (pyb::handle item : items) out.push_back(rt::root_of(arena, expression_of(item, out.size()).expr));
    return out;
}

}  // namespace

pyb::object equation_from_model(pyb::object model, const archive::OptionalPath& cache, bool remember) {
    auto arena = std::make_shared<rt::Arena>();
    pyb::object returned;
    {
        rt::ArenaScope scope(arena);
        returned = model();
    }
    auto roots = collect_roots(returned, *arena);
    pyb::object eq = PyEquation::wrap(archive::equation_from_roots(arena, std::move(roots), cache, remember));
    for (const char* attr : {"__name__", "__qualname__", "__doc__", "__module__"}) {
        PyObject* value = PyObject_GetAttrString(model.ptr(), attr);
        if (!value) {
            PyErr_Clear();
            continue;
        }
        auto owned = pyb::reinterpret_steal<pyb::object>(value);
        if (PyObject_SetAttrString(eq.ptr(), attr, owned.ptr()) != 0) PyErr_Clear();
    }
    return eq;
}

}  // namespace kiv::py
