#pragma once
// The registration steps of the module body, each in its own file, called in
// a fixed order by module.cpp.
#include <pybind11/pybind11.h>

namespace kiv::py {

struct PyExpression;

void install_gil_release();                             // the engine lets go of the GIL through it
void register_expression(pybind11::module_& m);        // class Expression and its operators
void register_ufunc_methods(pybind11::class_<PyExpression>& cls);  // NumPy's ufuncs, after Expression's own
void register_expression_conversion();                  // implicit float/int -> Expression
void register_module_functions(pybind11::module_& m);  // equation, load, var, operations, select
void register_enums(pybind11::module_& m);              // Backend, VecLib, Level, Want
void register_call(pybind11::module_& m);               // class Call
void register_options(pybind11::module_& m);            // class _Options
void register_equation(pybind11::module_& m);           // class Equation
void register_pickling(pybind11::module_& m);           // to_bytes, from_bytes, pickle and copy
void register_color(pybind11::module_& m);              // _column_colors, for kiv.plot
void register_derivatives(pybind11::module_& m);        // gradient, jacobian, hessian, jvp, vjp, hvp in a model
void register_result_kinds(pybind11::module_& m);       // _result_kinds (kiv's own)

}  // namespace kiv::py
