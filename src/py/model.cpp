/*
 * Builds an equation by calling a Python model once and collecting what it returns. The call runs
 * inside an arena scope; the returned expressions then become root nodes of that same arena, and
 * the equation made from them takes over the model's name and docstring. Much of the code serves
 * the failures: a wrong output or a wrong model raises an error with a note on what to write
 * instead.
 */
#include "py/model.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "kiv/noted_error.hpp"
#include "py/equation.hpp"
#include "py/expression.hpp"

namespace pyb = pybind11;

namespace kiv::py {

namespace {

std::string type_name(pyb::handle obj) { return pyb::str(pyb::type::handle_of(obj)).cast<std::string>(); }

// Goes by the module name of the type, so SymPy is never imported here.
bool from_sympy(pyb::handle obj) {
    return pyb::str(pyb::type::handle_of(obj).attr("__module__")).cast<std::string>().starts_with("sympy");
}

// What to write instead, for the outputs people most often return by mistake.
std::string output_note(pyb::handle item, std::size_t index) {
    const std::string what = fmt::format("output {} is a {}", index, type_name(item));
    // Tested before the SymPy check, so a SymPy object that offers both attributes gets the advice
    // about shapes.
    if (pyb::hasattr(item, "__array__") && pyb::hasattr(item, "shape"))
        return fmt::format("{} of shape {}; a model returns one expression or a list or tuple of them: "
                           "return list(a) (a.ravel().tolist() for more dimensions)",
                           what, pyb::str(item.attr("shape")).cast<std::string>());
    if (pyb::isinstance<pyb::dict>(item))
        return what + "; its keys name nothing: return list(d.values()) (outputs keep the list's order)";
    if (from_sympy(item))
        return what + "; a SymPy expression is not kiv's: kiv.equation(str(expr)) reads its text";
    return what + "; a model returns kiv expressions (made from kiv.var and kiv's functions), numbers, "
                  "or a list or tuple of them";
}

// The cast error of one output, raised as a TypeError that names the output and
// its type. pybind11 would throw its own cast errors, and the one for None is
// the "try the next overload" signal: the model would be called a second time.
const PyExpression& expression_of(pyb::handle item, std::size_t index) {
    // Both handlers are empty on purpose: either cast failure falls through to the TypeError built
    // below.
    try {
        return item.cast<const PyExpression&>();
    } catch (const pyb::cast_error&) {
    } catch (const pyb::reference_cast_error&) {
    }
    pyb::object error = pyb::reinterpret_borrow<pyb::object>(PyExc_TypeError)(fmt::format(
        "Unable to cast Python instance of type {} to Expression (output {})", type_name(item), index));
    error.attr("add_note")(output_note(item, index));
    PyErr_SetObject(PyExc_TypeError, error.ptr());
    throw pyb::error_already_set();
}

// Why calling the model failed, when the model itself is the mistake: not a
// function, or one that expects arguments.
std::string model_note(pyb::handle model, const pyb::error_already_set& e) {
    // Gives an empty text when there is nothing useful to add, and the caller then leaves the
    // exception as it is. Errors other than TypeError come from the model's own code and get no
    // note.
    if (!e.matches(PyExc_TypeError)) return {};
    if (!PyCallable_Check(model.ptr())) {
        std::string note = fmt::format("kiv.equation takes a text, a list of texts, or a model: a function without "
                                       "arguments that returns expressions; this is a {}", type_name(model));
        if (from_sympy(model)) note += "; for a SymPy expression, kiv.equation(str(expr)) reads its text";
        return note;
    }
    try {
        pyb::object parameters = pyb::module_::import("inspect").attr("signature")(model).attr("parameters");
        for (pyb::handle p : parameters.attr("values")()) {
            // Looks for a parameter the caller would have to supply: no default, and not *args or
            // **kwargs, whose kinds are VAR_POSITIONAL and VAR_KEYWORD. So lambda x: x gets the
            // note, while lambda *a, n=2: n does not, since calling it without arguments works.
            if (p.attr("default").is(p.attr("empty")) && pyb::str(p.attr("kind").attr("name")).cast<std::string>()
                                                               .find("VAR") == std::string::npos)
                return "a model takes no arguments: it names its symbols inside with kiv.var(\"x\") or "
                       "kiv.symbols(\"x\", n), and kiv.equation calls it once";
        }
    } catch (const pyb::error_already_set&) {
    }
    // Reached also when inspect cannot read a signature; that second error is swallowed so the
    // user sees the first one.
    return {};
}

// The outputs a model returned: one expression, or a list or tuple of them.
std::vector<rt::NodeId> collect_roots(pyb::handle obj, rt::Arena& arena) {
    pyb::tuple items;
    // Only real lists and tuples are unpacked. Another iterable, such as a generator or an array,
    // counts as a single output and is refused by expression_of with a note.
    if (pyb::isinstance<pyb::list>(obj) || pyb::isinstance<pyb::tuple>(obj))
        items = pyb::tuple(pyb::reinterpret_borrow<pyb::object>(obj));
    else
        items = pyb::make_tuple(obj);
    if (items.empty())
        refuse(errc::no_graph, fmt::format("the model returned an empty {}: return one expression, or a list of "
                                           "them, one per output",
                                           pyb::isinstance<pyb::list>(obj) ? "list" : "tuple"));
    std::vector<rt::NodeId> out;
    out.reserve(items.size());
    // out.size() is read before the push, so it is the index of the current item, starting at 0.
    for (pyb::handle item : items) out.push_back(rt::root_of(arena, expression_of(item, out.size()).expr));
    return out;
}

}  // namespace

pyb::object equation_from_model(pyb::object model, const archive::OptionalPath& cache, bool remember) {
    auto arena = std::make_shared<rt::Arena>();
    pyb::object returned;
    {
        // The scope covers only the model's call and closes on an exception too. The shared
        // pointer keeps the arena alive beyond it for the roots.
        rt::ArenaScope scope(arena);
        try {
            returned = model();
        } catch (pyb::error_already_set& e) {
            // The note is added to the exception already in flight, so its type and traceback
            // reach the user unchanged.
            if (const std::string note = model_note(model, e); !note.empty()) e.value().attr("add_note")(note);
            throw;
        }
    }
    auto roots = collect_roots(returned, *arena);
    pyb::object eq = PyEquation::wrap(archive::equation_from_roots(arena, std::move(roots), cache, remember));
    // Copying is best effort: a callable object may lack __name__, as a functools.partial does. A
    // failed read or write clears the Python error, since a pending one would upset later calls,
    // and the equation is returned anyway.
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
