// Class Equation: bindings convert and delegate.
#include <fmt/format.h>
#include <pybind11/native_enum.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "archive/entry.hpp"
#include "py/call.hpp"
#include "py/equation.hpp"
#include "py/introspection.hpp"
#include "py/register.hpp"
#include "py/requests.hpp"
#include "py/sparse.hpp"
#include "py/text.hpp"

namespace pyb = pybind11;

namespace kiv::py {

namespace {

using rt::Want;

// A method of one result kind at a point; Result is tuple for the kinds that
// return several results.
template <Want want, class Result = pyb::object>
void point_method(pyb::class_<PyEquation>& cls, const char* name) {
    cls.def(name, [](PyEquation& e, pyb::object x) { return Result(answer(e, want, x)); }, pyb::arg("x"));
}

// A method of one result kind at a point along seeds (a direction or weights).
template <Want want>
void seeded_method(pyb::class_<PyEquation>& cls, const char* name, const char* seeds) {
    cls.def(name, [](PyEquation& e, pyb::object x, pyb::object s) { return pyb::tuple(answer(e, want, x, s)); },
            pyb::arg("x"), pyb::arg(seeds));
}

// Any other call of an equation (keywords, no point, several): pybind11's own
// refusal, with a note that shows the forms a point takes.
pyb::object refuse_call(PyEquation& e, pyb::args args, pyb::kwargs kwargs) {
    pyb::list names = pyb::list(e.key_tuple());
    pyb::object example = kwargs.empty() ? pyb::object(pyb::dict()) : pyb::object(pyb::dict(kwargs));
    if (kwargs.empty())
        for (pyb::handle n : names) example[n] = pyb::float_(1.0);
    pyb::object error = pyb::reinterpret_borrow<pyb::object>(PyExc_TypeError)(fmt::format(
        "__call__(): incompatible function arguments. The following argument types are supported:\n"
        "    1. (self: _kiv.Equation, x: object) -> object\n\nInvoked with: {} positional and {} keyword arguments",
        args.size(), kwargs.size()));
    error.attr("add_note")(fmt::format(
        "a point is one argument: f({}) by symbol name, f([...]) with one value per symbol in the order {}, "
        "or an array of shape ({}, n) for n points",
        pyb::repr(example).cast<std::string>(), pyb::repr(names).cast<std::string>(), names.size()));
    PyErr_SetObject(PyExc_TypeError, error.ptr());
    throw pyb::error_already_set();
}

}  // namespace

void register_equation(pyb::module_& m) {
    pyb::class_<PyEquation> cls(m, "Equation", pyb::dynamic_attr());
    cls.def("__repr__", [](const PyEquation& e) { return decoded(equation_repr(e)); });
    point_method<Want::Value>(cls, "__call__");
    point_method<Want::Value>(cls, "evaluate");
    point_method<Want::Jacobian, pyb::tuple>(cls, "jacobian");
    point_method<Want::Gradient>(cls, "gradient");
    point_method<Want::Hessian, pyb::tuple>(cls, "hessian");
    seeded_method<Want::Jvp>(cls, "jvp", "v");
    seeded_method<Want::Vjp>(cls, "vjp", "w");
    seeded_method<Want::Hvp>(cls, "hvp", "v");
    // The Call keeps its Equation alive. Done by hand: pybind11's keep_alive<0, 1>
    // also runs its post-call hook when the arguments did not load (want=2), and
    // then dereferences the "try the next overload" sentinel.
    cls.def(
        "buffer",
        [](PyEquation& e, pyb::object x, Want want) {
            pyb::object call = pyb::cast(PyCall::make(e, x, want));
            pyb::detail::keep_alive_impl(call, pyb::cast(&e, pyb::return_value_policy::reference));
            return call;
        },
        pyb::arg("x"), pyb::arg("want") = Want::Jacobian);
    cls.def("to_dot", &equation_dot, pyb::arg("all") = false);
    cls.def("nodes", &program_steps, pyb::arg("want") = Want::Jacobian);
    cls.def("save", [](PyEquation& e, const std::filesystem::path& p) { archive::save_equation(e, p); },
            pyb::arg("path"));
    cls.def("verify", [](PyEquation& e, const std::filesystem::path& p) { archive::verify_equation(e, p); },
            pyb::arg("path"));
    cls.def_property_readonly("loaded", [](const PyEquation& e) { return e.loaded(); });
    cls.def_property_readonly("symbols", [](const PyEquation& e) { return pyb::list(e.key_tuple()); });
    cls.def_property_readonly("arity", [](const PyEquation& e) { return e.arity(); });
    cls.def_property_readonly("outputs", [](const PyEquation& e) { return e.outputs(); });
    cls.def_property_readonly("uses_kernel", [](PyEquation& e) { return e.uses_kernel(Want::Jacobian); });
    cls.def_property_readonly("device_status", [](const PyEquation& e) { return e.device_status(); });
    cls.def_property_readonly("hessian_colors", [](PyEquation& e) { return e.hessian_colors(); });
    cls.def("wait_for_kernel", [](PyEquation& e, Want want) { return e.wait_for_kernel(want); },
            pyb::arg("want") = Want::Jacobian);
    cls.def_property(
        "_options", [](PyEquation& e) -> jit::Options& { return e.options(); },
        [](PyEquation& e, const jit::Options& o) { e.assign_options(o); }, pyb::return_value_policy::reference_internal);
    register_sparse(cls);
    // kiv's own: tried after the specified __call__, only for calls it refuses.
    cls.def("__call__", &refuse_call);
    cls.def("_repr_svg_", &equation_svg);
    speed_up_values(cls);
}

}  // namespace kiv::py
