// Class Equation: bindings convert and delegate.
#include <pybind11/native_enum.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "equation/files.hpp"
#include "equation/policy.hpp"
#include "equation/requests.hpp"
#include "py/call.hpp"
#include "py/gil.hpp"
#include "py/introspection.hpp"
#include "py/refuse.hpp"
#include "py/register.hpp"
#include "py/text.hpp"

namespace pyb = pybind11;

namespace kiv::py {

namespace {

using rt::Want;

bool holds_kernel(const rt::detail::CompiledPtr& p) { return p && p->entry(); }

// Waits in short slices without the interpreter lock, taking it back between
// them to run signal handlers: Ctrl-C raises KeyboardInterrupt at once, and the
// compilation goes on.
bool wait_for_kernel(PyEquation& eq, Want want) {
    constexpr auto slice = std::chrono::milliseconds(20);
    eq.acquire(want, 0);
    auto& slot = eq.slots[static_cast<std::size_t>(want)];
    if (slot.pending) {
        if (auto* compiler = process_compiler()) compiler->expedite(*slot.program->graph);
        jit::KernelFuture pending = *slot.pending;
        for (bool ready = false; !ready;) {
            without_gil([&] { ready = pending.wait_for(slice) == std::future_status::ready; });
            if (!ready && PyErr_CheckSignals() != 0) throw pyb::error_already_set();
        }
    }
    return holds_kernel(eq.acquire(want, 0));
}

void assign_options(PyEquation& eq, const jit::Options& o) {
    if (o == eq.options) return;
    eq.options = o;
    eq.reset_slots();
    {
        // A slot holder never waits for the interpreter lock, but it may hold
        // a slot while it evaluates: wait for it without holding ours.
        without_gil([&] { eq.invalidate(); });
    }
    if (eq.options.backend != jit::Backend::Interpret) eq.acquire(Want::Jacobian, 0);
}

}  // namespace

void register_equation(pyb::module_& m) {
    pyb::class_<PyEquation> cls(m, "Equation", pyb::dynamic_attr());
    cls.def("__repr__", [](const PyEquation& e) { return decoded(equation_repr(e)); });
    cls.def("__call__", [](PyEquation& e, pyb::object x) { return evaluate(e, x); }, pyb::arg("x"));
    cls.def("evaluate", [](PyEquation& e, pyb::object x) { return evaluate(e, x); }, pyb::arg("x"));
    cls.def("jacobian", [](PyEquation& e, pyb::object x) { return jacobian(e, x); }, pyb::arg("x"));
    cls.def("gradient", [](PyEquation& e, pyb::object x) { return gradient(e, x); }, pyb::arg("x"));
    cls.def("hessian", [](PyEquation& e, pyb::object x) { return hessian(e, x); }, pyb::arg("x"));
    cls.def("jvp", [](PyEquation& e, pyb::object x, pyb::object v) { return jvp(e, x, v); }, pyb::arg("x"),
            pyb::arg("v"));
    cls.def("vjp", [](PyEquation& e, pyb::object x, pyb::object w) { return vjp(e, x, w); }, pyb::arg("x"),
            pyb::arg("w"));
    cls.def("hvp", [](PyEquation& e, pyb::object x, pyb::object v) { return hvp(e, x, v); }, pyb::arg("x"),
            pyb::arg("v"));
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
    cls.def("save", &save_equation, pyb::arg("path"));
    cls.def("verify", &verify_equation, pyb::arg("path"));
    cls.def_property_readonly("loaded", [](const PyEquation& e) { return e.loaded; });
    cls.def_property_readonly("symbols", [](const PyEquation& e) { return pyb::list(e.key_tuple); });
    cls.def_property_readonly("arity", [](const PyEquation& e) { return e.arena->names.size(); });
    cls.def_property_readonly("outputs", [](const PyEquation& e) { return e.roots.size(); });
    cls.def_property_readonly("uses_kernel", [](PyEquation& e) { return holds_kernel(e.acquire(Want::Jacobian, 0)); });
    cls.def_property_readonly("device_status", [](const PyEquation& e) -> std::optional<std::string> {
        if (e.options.backend == jit::Backend::Device) refuse(errc::no_device);
        return std::nullopt;
    });
    cls.def_property_readonly("hessian_colors", &hessian_colors);
    cls.def("wait_for_kernel", &wait_for_kernel, pyb::arg("want") = Want::Jacobian);
    cls.def_property(
        "_options", [](PyEquation& e) -> jit::Options& { return e.options; }, &assign_options,
        pyb::return_value_policy::reference_internal);
}

}  // namespace kiv::py
