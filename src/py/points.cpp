#include "py/points.hpp"

#include "kiv/refuse.hpp"

namespace pyb = pybind11;

namespace kiv::rt::detail {

namespace {

bool fast_dict(pyb::handle x, const std::vector<pyb::object>& keys, PointBatch& out) {
    const std::size_t nsym = keys.size();
    if (static_cast<std::size_t>(PyDict_Size(x.ptr())) != nsym) return false;
    out.values.resize(nsym);
    for (std::size_t k = 0; k < nsym; ++k) {
        PyObject* v = PyDict_GetItemWithError(x.ptr(), keys[k].ptr());
        if (!v) {
            if (PyErr_Occurred()) throw pyb::error_already_set();
            return false;
        }
        if (PyFloat_Check(v)) {
            out.values[k] = PyFloat_AS_DOUBLE(v);
        } else if (PyLong_Check(v)) {
            const double d = PyLong_AsDouble(v);
            if (d == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
            out.values[k] = d;
        } else {
            return false;
        }
    }
    out.columns.resize(nsym);
    for (std::size_t k = 0; k < nsym; ++k) out.columns[k] = &out.values[k];
    out.count = nsym;
    out.points = 1;
    out.batched = false;
    return true;
}

void general_dict(pyb::handle x, const std::vector<pyb::object>& keys, PointBatch& out) {
    const std::size_t nsym = keys.size();
    std::vector<PointArray> arrays(nsym);
    std::vector<bool> present(nsym, false);
    std::size_t found = 0;
    for (std::size_t k = 0; k < nsym; ++k) {
        PyObject* v = PyDict_GetItemWithError(x.ptr(), keys[k].ptr());
        if (!v) {
            if (PyErr_Occurred()) throw pyb::error_already_set();
            continue;
        }
        arrays[k] = to_array(v);
        if (arrays[k].ndim() > 1) kiv::py::refuse(errc::wrong_arity);
        present[k] = true;
        ++found;
    }
    if (found != static_cast<std::size_t>(PyDict_Size(x.ptr()))) kiv::py::refuse(errc::unknown_symbol);
    if (found != nsym) kiv::py::refuse(errc::wrong_arity);

    bool any = false;
    std::uint64_t n = 1;
    for (auto& a : arrays) {
        if (a.ndim() != 1) continue;
        const auto len = static_cast<std::uint64_t>(a.shape(0));
        if (any && len != n) kiv::py::refuse(errc::wrong_arity);
        n = len;
        any = true;
    }
    out.points = n;
    out.batched = any;
    out.count = nsym;
    out.columns.resize(nsym);
    std::size_t scalars = 0;
    for (auto& a : arrays)
        if (a.ndim() == 0 && n != 1) ++scalars;
    out.broadcast.resize(scalars * n);
    std::size_t next = 0;
    for (std::size_t k = 0; k < nsym; ++k) {
        PointArray& a = arrays[k];
        if (a.ndim() == 1 || n == 1) {
            out.columns[k] = a.data();
        } else {
            double* col = out.broadcast.data() + next * n;
            std::fill(col, col + n, *a.data());
            out.columns[k] = col;
            ++next;
        }
        out.owned.push_back(std::move(a));
    }
}

}  // namespace

PointArray to_array(pyb::handle obj) { return PointArray(pyb::reinterpret_borrow<pyb::object>(obj)); }

void read_array_point(pyb::handle x, std::size_t count, PointBatch& out) {
    PointArray a = to_array(x);
    if (a.ndim() == 1 && static_cast<std::size_t>(a.shape(0)) == count) {
        out.points = 1;
        out.batched = false;
    } else if (a.ndim() == 2 && static_cast<std::size_t>(a.shape(0)) == count) {
        out.points = static_cast<std::uint64_t>(a.shape(1));
        out.batched = true;
    } else {
        kiv::py::refuse(errc::wrong_arity);
    }
    out.count = count;
    out.columns.resize(count);
    for (std::size_t k = 0; k < count; ++k) out.columns[k] = a.data() + k * out.points;
    out.owned.push_back(std::move(a));
}

void read_point(pyb::handle x, const std::vector<pyb::object>& keys, PointBatch& out) {
    if (PyDict_Check(x.ptr())) {
        if (!fast_dict(x, keys, out)) {
            out.values.clear();
            out.columns.clear();
            general_dict(x, keys, out);
        }
        return;
    }
    read_array_point(x, keys.size(), out);
}

}  // namespace kiv::rt::detail
