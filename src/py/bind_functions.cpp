// Module functions: equation, load, var, one per operation, select.
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "archive/entry.hpp"
#include "kiv/refuse.hpp"
#include "py/equation.hpp"
#include "py/expression.hpp"
#include "py/model.hpp"
#include "py/register.hpp"

namespace pyb = pybind11;

namespace kiv::py {

namespace {

using rt::Expr;
using rt::Op;

// Supplies the module-level functions that create expressions and equations. A variable is a node
// in the current arena, paired with a pointer to that arena; the operations and select combine
// such handles through made, which also receives the operands. Equations come from texts, a model
// or a saved path.
PyExpression var(const std::string& name) {
    rt::ArenaPtr arena = rt::current_arena();
    if (!arena) refuse(errc::no_arena);
    const rt::NodeId n = arena->symbol(name);
    // A refused name does not raise here: the caller gets an expression carrying sealed_arena,
    // whereas having no arena at all is refused at once.
    if (n == rt::kNoNode) return PyExpression{Expr::failed(errc::sealed_arena), arena};
    return PyExpression{Expr::graph(arena.get(), n), arena};
}

using archive::OptionalPath;

pyb::object from_texts(const std::vector<std::string>& sources, const OptionalPath& cache, bool remember) {
    return PyEquation::wrap(archive::equation_from_texts(sources, cache, remember));
}

}  // namespace

void register_module_functions(pyb::module_& m) {
    const auto cache = pyb::arg("cache") = pyb::none();
    const auto remember = pyb::arg("remember") = false;
    // pybind11 does not take a str for a vector of strings, so "x + 1" matches here as a
    // one-element list and ["x", "y"] matches the next overload. The model form is tried after
    // both.
    m.def("equation",
          [](const std::string& source, const OptionalPath& c, bool r) {
              return from_texts({source}, c, r);
          },
          pyb::arg("source"), cache, remember);
    m.def("equation", &from_texts, pyb::arg("source"), cache, remember);
    m.def("equation", &equation_from_model, pyb::arg("model"), cache, remember);
    m.def(
        "load",
        [](const std::filesystem::path& path, bool r) { return PyEquation::wrap(archive::load_equation(path, r)); },
        pyb::arg("path"), remember);
    m.def("var", &var, pyb::arg("name"));

    // One function per eligible row of the operation table; the code travels
    // with the registered function.
    for (std::size_t code = 0; code < rt::op_count; ++code) {
        const auto op = static_cast<Op>(code);
        if (!rt::has_module_function(op)) continue;
        const std::string name(rt::info(op).name);
        // Every arity other than 1 is bound with two operands, so has_module_function must stay
        // false for a three-operand row.
        if (rt::arity(op) == 1)
            m.def(name.c_str(),
                  [op](const PyExpression& x) { return made(rt::unary(op, x.expr), {&x}); },
                  pyb::arg("x"));
        else
            m.def(name.c_str(),
                  [op](const PyExpression& x, const PyExpression& y) {
                      return made(rt::binary(op, x.expr, y.expr), {&x, &y});
                  },
                  pyb::arg("x"), pyb::arg("y"));
    }

    // A plain number works as an operand through the implicit conversion from double, as in
    // select(x < 0, 0.0, x). Python has built both branches before the call.
    m.def("select",
          [](const PyExpression& c, const PyExpression& t, const PyExpression& f) {
              return made(rt::select(c.expr, t.expr, f.expr), {&c, &t, &f});
          },
          pyb::arg("cond"), pyb::arg("if_true"), pyb::arg("if_false"));
}

}  // namespace kiv::py
