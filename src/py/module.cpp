// Module entry. PYBIND11_MODULE provides the multi-phase definition and the
// interpreter-version gate; the body registers everything in a fixed order,
// because later steps name the types of earlier ones.
#include "py/error.hpp"
#include "py/register.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_kiv, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "kiv's runtime expression graph, LLVM JIT and OpenCL device";
    m.attr("__version__") = KIV_VERSION;  // project(... VERSION) of CMakeLists.txt
    m.attr("has_jit") = true;
    m.attr("has_opencl") = false;

    kiv::py::install_gil_release();
    kiv::py::register_errors(m);
    kiv::py::register_expression(m);
    kiv::py::register_expression_conversion();
    kiv::py::register_module_functions(m);
    kiv::py::register_enums(m);
    kiv::py::register_call(m);
    kiv::py::register_options(m);
    kiv::py::register_equation(m);
    kiv::py::register_pickling(m);
    kiv::py::register_color(m);
    kiv::py::register_derivatives(m);
    kiv::py::register_result_kinds(m);

    // kiv's own, after everything above: `from _kiv import *` takes the public
    // names but never replaces Python's abs, max, min and pow.
    py::list all;
    for (py::handle name : py::module_::import("builtins").attr("sorted")(m.attr("__dict__"))) {
        const auto text = name.cast<std::string>();
        if (!text.starts_with("_") && text != "abs" && text != "max" && text != "min" && text != "pow")
            all.append(name);
    }
    m.attr("__all__") = all;
}
