// NumPy's ufuncs on expressions (kiv's own). A ufunc of the table that is a
// kiv operation works on an Expression (through __array_ufunc__) and,
// elementwise, on object arrays of them (through the element methods NumPy's
// object loops call); one that is not raises a TypeError whose note says what
// to write instead.
#include <array>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <pybind11/gil_safe_call_once.h>

#include "py/noted.hpp"
#include "py/ufunc_table.hpp"
#include "py/expression.hpp"
#include "py/register.hpp"

namespace pyb = pybind11;

namespace kiv::py {

namespace {

using ufunc::Row;
using ufunc::rows;

[[noreturn]] void refuse_ufunc(const Row& row) {
    raise_noted(PyExc_TypeError, fmt::format("kiv has no operation for numpy.{}", row.name), std::string(row.note));
}

PyExpression apply(const Row& row, const PyExpression& x) { return made(row.one(x.expr), {&x}); }
PyExpression apply(const Row& row, const PyExpression& a, const PyExpression& b) {
    return made(row.two(a.expr, b.expr), {&a, &b});
}

// What is read of NumPy, looked up once.
struct NumPy {
    pyb::module_ module;
    pyb::object generic;      // numpy.generic, the type of NumPy's scalars
    pyb::object array_ufunc;  // numpy.ndarray.__array_ufunc__
};

const NumPy& numpy() {
    PYBIND11_CONSTINIT static pyb::gil_safe_call_once_and_store<NumPy> storage;
    return storage
        .call_once_and_store_result([] {
            pyb::module_ np = pyb::module_::import("numpy");
            return NumPy{np, np.attr("generic"), np.attr("ndarray").attr("__array_ufunc__")};
        })
        .get_stored();
}

// Each of NumPy's ufuncs to its row: keyed by the ufunc object, so that aliases
// (numpy.abs, numpy.pow, numpy.acos ...) find the row of their ufunc.
const pyb::dict& ufunc_rows() {
    PYBIND11_CONSTINIT static pyb::gil_safe_call_once_and_store<pyb::dict> storage;
    return storage
        .call_once_and_store_result([] {
            pyb::dict table;
            const pyb::module_& np = numpy().module;
            for (std::size_t i = 0; i < rows.size(); ++i) {
                pyb::object u = pyb::getattr(np, std::string(rows[i].name).c_str(), pyb::none());
                if (!u.is_none()) table[u] = i;  // a ufunc this NumPy lacks has no row
            }
            return table;
        })
        .get_stored();
}

// The row's operation as a ufunc of NumPy's own making (numpy.frompyfunc),
// which broadcasts it over arrays, one element at a time. Made on first use
// and kept, as NumPy keeps its own ufuncs.
pyb::handle elementwise(std::size_t i) {
    static std::array<PyObject*, rows.size()> made_ufuncs{};
    if (!made_ufuncs[i]) {
        const Row& row = rows[i];
        const std::string label(row.name);  // pybind11 copies the name while it makes the function
        const auto name = pyb::name(label.c_str());
        pyb::cpp_function f = row.one ? pyb::cpp_function([&row](const PyExpression& x) { return apply(row, x); }, name)
                                      : pyb::cpp_function([&row](const PyExpression& a, const PyExpression& b) {
                                            return apply(row, a, b);
                                        }, name);
        made_ufuncs[i] = numpy().module.attr("frompyfunc")(f, row.inputs, 1).release().ptr();
    }
    return made_ufuncs[i];
}

// A scalar operand as an expression: an Expression, or a number (Python's or
// NumPy's); nothing for an array, a sequence or anything else.
std::optional<PyExpression> scalar(pyb::handle x) {
    if (pyb::isinstance<PyExpression>(x)) return x.cast<PyExpression>();
    if (!PyFloat_Check(x.ptr()) && !PyLong_Check(x.ptr()) && !pyb::isinstance(x, numpy().generic))
        return std::nullopt;
    const double v = PyFloat_AsDouble(x.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();  // an int beyond the doubles, a complex: left to the elementwise path to refuse
        return std::nullopt;
    }
    return PyExpression{rt::Expr::lit(v), nullptr};
}

// An operand with an __array_ufunc__ of its own (neither an Expression nor an
// ndarray): NumPy's protocol leaves the ufunc to it.
bool foreign(pyb::handle x) {
    if (pyb::isinstance<PyExpression>(x)) return false;
    const pyb::object own = pyb::getattr(pyb::type::handle_of(x), "__array_ufunc__", pyb::none());
    return !own.is_none() && !own.is(numpy().array_ufunc);
}

bool any_foreign(const pyb::args& inputs, const pyb::kwargs& kwargs) {
    for (pyb::handle x : inputs)
        if (foreign(x)) return true;
    if (kwargs.contains("out")) {
        const pyb::object out = kwargs["out"];
        if (pyb::isinstance<pyb::tuple>(out)) {
            for (pyb::handle x : out)
                if (foreign(x)) return true;
        } else if (foreign(out)) {
            return true;
        }
    }
    return false;
}

pyb::object array_ufunc(const PyExpression&, const pyb::object& ufunc, const std::string& method, pyb::args inputs,
                        pyb::kwargs kwargs) {
    const pyb::dict& table = ufunc_rows();
    const std::optional<std::size_t> index =
        table.contains(ufunc) ? std::optional(table[ufunc].cast<std::size_t>()) : std::nullopt;
    const Row* row = index ? &rows[*index] : nullptr;
    if (row && row->refused()) refuse_ufunc(*row);
    if (any_foreign(inputs, kwargs)) return pyb::reinterpret_borrow<pyb::object>(Py_NotImplemented);

    const bool computed = row && row->computed();
    if (computed && method == "__call__" && kwargs.empty() && inputs.size() == row->inputs) {
        std::array<std::optional<PyExpression>, 2> x{};
        bool all = true;
        for (std::size_t k = 0; k < inputs.size(); ++k) all = all && (x[k] = scalar(inputs[k])).has_value();
        if (all) return pyb::cast(row->one ? apply(*row, *x[0]) : apply(*row, *x[0], *x[1]));
    }
    // Elementwise: each Expression becomes an array of no dimensions, so that
    // no operand sends NumPy back here. A ufunc outside the table runs NumPy's
    // own object loops.
    pyb::list operands;
    for (pyb::handle x : inputs) {
        if (!pyb::isinstance<PyExpression>(x)) {
            operands.append(x);
            continue;
        }
        pyb::object a = numpy().module.attr("empty")(pyb::tuple(), pyb::arg("dtype") = "object");
        a[pyb::tuple()] = x;
        operands.append(a);
    }
    const pyb::object target = computed ? pyb::reinterpret_borrow<pyb::object>(elementwise(*index)) : ufunc;
    return target.attr(method.c_str())(*operands, **kwargs);
}

}  // namespace

void register_ufunc_methods(pyb::class_<PyExpression>& cls) {
    // What NumPy's object loops call on each element: the table's methods.
    for (const Row& row : rows) {
        if (row.method.empty()) continue;
        const std::string name(row.method);
        if (row.refused() && row.inputs == 1)
            cls.def(name.c_str(), [&row](const PyExpression&) -> PyExpression { refuse_ufunc(row); });
        else if (row.refused())
            cls.def(
                name.c_str(), [&row](const PyExpression&, const pyb::object&) -> PyExpression { refuse_ufunc(row); },
                pyb::arg("other"));
        else if (row.inputs == 1)
            cls.def(name.c_str(), [&row](const PyExpression& x) { return apply(row, x); });
        else
            cls.def(name.c_str(), [&row](const PyExpression& x, const PyExpression& y) { return apply(row, x, y); },
                    pyb::arg("other"));
    }
    cls.def("__array_ufunc__", &array_ufunc, pyb::arg("ufunc"), pyb::arg("method"));
}

}  // namespace kiv::py
