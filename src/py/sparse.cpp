/*
 * Builds SciPy CSR arrays from an equation's Jacobian or Hessian, or from their patterns alone.
 * The first sparse result of a kind stores its two index arrays on the equation, and later results
 * of that kind share them, so a repeated call computes values only. An array passed as out is
 * recognised by holding those same index objects, and then just its values are overwritten. The
 * pattern methods stay outside this scheme: they build fresh index arrays on each call, so what
 * they return is not accepted as out.
 */
#include "py/sparse.hpp"

#include <cstring>
#include <limits>

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/numpy.h>

#include "kiv/refuse.hpp"
#include "py/points.hpp"

namespace pyb = pybind11;

namespace kiv::py {

namespace {

using rt::Want;

// scipy.sparse is imported on first use, so importing the module stays cheap.
pyb::object csr_array() {
    // The store takes care of the GIL while the import runs and never destroys the object, so no
    // reference is dropped after the interpreter has shut down.
    PYBIND11_CONSTINIT static pyb::gil_safe_call_once_and_store<pyb::object> storage;
    return storage
        .call_once_and_store_result([] { return pyb::module_::import("scipy.sparse").attr("csr_array"); })
        .get_stored();
}

// 32-bit indices when the pattern allows them, as SciPy itself would choose.
template <class T>
pyb::array index_array(std::span<const T> values, bool wide) {
    // The tag's type alone picks the element type; its value is unused.
    auto fill = [&](auto tag) {
        using I = decltype(tag);
        pyb::array_t<I> a(static_cast<pyb::ssize_t>(values.size()));
        I* out = a.mutable_data();
        for (std::size_t k = 0; k < values.size(); ++k) out[k] = static_cast<I>(values[k]);
        return pyb::array(a);
    };
    return wide ? fill(std::int64_t{}) : fill(std::int32_t{});
}

// Both index arrays of a result take their width from this one answer, so their dtypes agree. The
// number of entries counts too, because the last row pointer equals it: 2147483647 entries still
// fit 32 bits, one more makes both arrays int64.
bool wide(const rt::SparseShape& s) {
    constexpr std::uint64_t limit = std::numeric_limits<std::int32_t>::max();
    return s.col.size() > limit || s.rows > limit || s.columns > limit;
}

// The shape is given explicitly because SciPy would otherwise infer the column count from the
// largest index and lose empty columns at the right edge.
pyb::object make_csr(pyb::object data, pyb::object indices, pyb::object indptr, const rt::SparseShape& s) {
    return csr_array()(pyb::make_tuple(data, indices, indptr), pyb::arg("shape") = pyb::make_tuple(s.rows, s.columns),
                       pyb::arg("copy") = false);
}

// Any kind but Hessian is taken as the Jacobian, here and in method_name.
rt::SparseShape shape_of(PyEquation& e, Want want) {
    return want == Want::Hessian ? e.hessian_sparsity() : e.jacobian_sparsity();
}

// The pattern with a 1 at every structural non-zero, index arrays of its own.
pyb::object sparsity(PyEquation& e, Want want) {
    const rt::SparseShape s = shape_of(e, want);
    pyb::array_t<double> ones(static_cast<pyb::ssize_t>(s.col.size()));
    std::fill(ones.mutable_data(), ones.mutable_data() + s.col.size(), 1.0);
    return make_csr(ones, index_array(s.col, wide(s)), index_array(s.rowptr, wide(s)), s);
}

// Used in error messages, so these must match the names register_sparse gives the methods.
const char* method_name(Want want) { return want == Want::Hessian ? "sparse_hessian" : "sparse_jacobian"; }

// The values array of out, once out is known to be a result of this method
// of this equation with its index arrays in place.
double* values_of(pyb::handle out, const pyb::object& indices, const pyb::object& indptr, std::size_t nnz,
                  Want want) {
    const char* name = method_name(want);
    if (!pyb::isinstance(out, csr_array()))
        throw pyb::type_error(std::string("out must be a scipy.sparse.csr_array that ") + name +
                              " of this equation returned, not " +
                              std::string(pyb::str(pyb::type::handle_of(out).attr("__name__"))));
    // Identity is compared, not contents: the check costs the same for any size, and it tells the
    // Jacobian's arrays from the Hessian's even when both patterns agree. Null indices mean that
    // no result of this kind has been made yet, so out cannot be one.
    if (!indices || !pyb::object(out.attr("indices")).is(indices) || !pyb::object(out.attr("indptr")).is(indptr))
        throw pyb::value_error(std::string("out must be an array that ") + name +
                               " of this equation returned, with its index arrays in place: this one has "
                               "another pattern, comes from another equation or method, or its indices or "
                               "indptr were replaced");
    // The caller may have assigned another array to out.data since, so it is checked on each call
    // before a raw pointer is taken from it.
    const pyb::object data = out.attr("data");
    if (!pyb::isinstance<pyb::array>(data))
        throw pyb::type_error("out.data must be a NumPy array of float64");
    pyb::array a = pyb::reinterpret_borrow<pyb::array>(data);
    // An identity test against NumPy's own float64 descriptor, so a byte-swapped float64 is
    // refused as well.
    if (!a.dtype().is(pyb::dtype::of<double>()))
        throw pyb::type_error("out.data must have dtype float64, not " + std::string(pyb::str(a.dtype())));
    // All three bits are required: the engine writes consecutive values through a plain double
    // pointer.
    constexpr int needed = static_cast<int>(pyb::array::c_style) | pyb::detail::npy_api::NPY_ARRAY_ALIGNED_ |
                           pyb::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    if (a.ndim() != 1 || static_cast<std::size_t>(a.size()) != nnz || (a.flags() & needed) != needed)
        throw pyb::value_error("out.data must be a writable, contiguous float64 array of " + std::to_string(nnz) +
                               " values, one per stored entry");
    // The pointer is borrowed from out's data array, so out must stay alive while it is written.
    return static_cast<double*>(a.mutable_data());
}

pyb::object sparse_result(PyEquation& e, Want want, pyb::handle x, pyb::handle out) {
    // Index into the equation's stored arrays: 0 for the Jacobian, 1 for the Hessian.
    const std::size_t kind = want == Want::Hessian;
    const rt::SparseShape s = shape_of(e, want);  // refuses a Hessian of other than one output first
    rt::detail::PointBatch p;
    rt::detail::read_point(x, e.keys(), p);
    // A point with a point axis is accepted with one point only.
    if (p.batched && p.points != 1) refuse(errc::wrong_column_count);
    // The columns may point into p's own buffers, so p has to outlive the run.
    const std::span<const double* const> columns{p.columns.data(), p.columns.size()};
    pyb::object& indices = e.sparse_indices[kind];
    pyb::object& indptr = e.sparse_indptr[kind];
    if (!out.is_none()) {
        // Checked before the engine runs, so a refused out keeps its old values.
        double* values = values_of(out, indices, indptr, s.col.size(), want);
        e.run_sparse(want, columns, values);
        return pyb::reinterpret_borrow<pyb::object>(out);
    }
    pyb::array_t<double> data(static_cast<pyb::ssize_t>(s.col.size()));
    // The run comes before the index arrays are stored, so a call that throws here leaves the
    // equation's stored arrays as they were.
    e.run_sparse(want, columns, data.mutable_data());
    if (!indices) {
        // Both arrays are complete and read-only before either is stored. They are shared by every
        // later result of this kind, so a write through one result would change the pattern of the
        // others.
        pyb::array i = index_array(s.col, wide(s)), r = index_array(s.rowptr, wide(s));
        i.attr("flags").attr("writeable") = false;
        r.attr("flags").attr("writeable") = false;
        indices = i;
        indptr = r;
    }
    pyb::object result = make_csr(data, indices, indptr, s);
    // SciPy's constructor keeps views of the arrays it is given; the shared
    // arrays themselves are what a later out= is known by.
    result.attr("indices") = indices;
    result.attr("indptr") = indptr;
    result.attr("data") = data;
    return result;
}

}  // namespace

// An out left at None asks sparse_result for a new array. Only the two value methods need a point;
// the patterns do not depend on one.
void register_sparse(pyb::class_<PyEquation>& cls) {
    cls.def("jacobian_sparsity", [](PyEquation& e) { return sparsity(e, Want::Jacobian); });
    cls.def("hessian_sparsity", [](PyEquation& e) { return sparsity(e, Want::Hessian); });
    cls.def(
        "sparse_jacobian",
        [](PyEquation& e, pyb::object x, pyb::object out) { return sparse_result(e, Want::Jacobian, x, out); },
        pyb::arg("x"), pyb::arg("out") = pyb::none());
    cls.def(
        "sparse_hessian",
        [](PyEquation& e, pyb::object x, pyb::object out) { return sparse_result(e, Want::Hessian, x, out); },
        pyb::arg("x"), pyb::arg("out") = pyb::none());
}

}  // namespace kiv::py
