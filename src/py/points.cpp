/*
 * Turns a Python point, direction or weight argument into one pointer to doubles per symbol or
 * row, gathered in a PointBatch. A dict is first tried as plain numbers without NumPy, and if that
 * fails it is read again through NumPy arrays; anything that is not a dict is read as an array of
 * rows. The column pointers lead into the batch's own buffers or into arrays held in its owned
 * list, so they are valid only while the batch lives. Input of the wrong shape or with the wrong
 * names ends in a refusal whose note says what was expected.
 */
#include "py/points.hpp"

#include <string>

#include <fmt/format.h>

#include "kiv/noted_error.hpp"
#include "py/listing.hpp"
#include "py/unpadded.hpp"

namespace pyb = pybind11;

namespace kiv::rt::detail {

namespace {

// Notes for the person reading a refusal; built only once a point is refused.

std::string joined(pyb::handle items) { return pyb::str(", ").attr("join")(items).cast<std::string>(); }

std::string name_list(const std::vector<pyb::object>& keys) {
    if (keys.empty()) return "none";
    return kiv::py::listed(keys, [](const pyb::object& k) { return pyb::str(k).cast<std::string>(); });
}

std::string shape_text(pyb::handle array) { return pyb::str(array.attr("shape")).cast<std::string>(); }

// Names only the first unknown key in the dict's own order, even when there are several.
[[noreturn]] void refuse_unknown(pyb::handle dict, const std::vector<pyb::object>& keys) {
    pyb::list names;
    for (const auto& k : keys) names.append(k);
    std::string note;
    auto difflib = pyb::module_::import("difflib");
    for (pyb::handle key : dict) {
        if (PySequence_Contains(names.ptr(), key.ptr()) == 1) continue;
        note = fmt::format("{} is not a symbol of this equation; its symbols are {}",
                           pyb::repr(key).cast<std::string>(), name_list(keys));
        // Only a string key can be compared for similarity; another kind, such as an int, gets the
        // note without a suggestion.
        if (pyb::isinstance<pyb::str>(key)) {
            pyb::list close = difflib.attr("get_close_matches")(key, names, 1);
            if (!close.empty()) note += fmt::format(". Did you mean {}?", pyb::repr(close[0]).cast<std::string>());
        }
        break;
    }
    kiv::py::refuse(errc::unknown_symbol, std::move(note));
}

// Reached only after unknown keys are ruled out, so the note can list every absent symbol at once.
[[noreturn]] void refuse_missing(pyb::handle dict, const std::vector<pyb::object>& keys) {
    pyb::list missing;
    for (const auto& k : keys)
        if (PyDict_Contains(dict.ptr(), k.ptr()) != 1) missing.append(k);
    kiv::py::refuse(errc::wrong_arity, fmt::format("the point lacks {}; a point names every symbol: {}",
                                                   joined(missing), name_list(keys)));
}

// Returns false, with out possibly half filled, for whatever it does not serve; the caller must
// then clear values and columns. Equal sizes plus every symbol found prove that the dict has no
// unknown key.
bool fast_dict(pyb::handle x, const std::vector<pyb::object>& keys, PointBatch& out) {
    const std::size_t nsym = keys.size();
    if (static_cast<std::size_t>(PyDict_Size(x.ptr())) != nsym) return false;
    out.values.resize(nsym);
    for (std::size_t k = 0; k < nsym; ++k) {
        PyObject* v = PyDict_GetItemWithError(x.ptr(), keys[k].ptr());
        if (!v) {
            // Null without an error means an absent key; with one, the lookup itself failed, and
            // that error goes on to Python.
            if (PyErr_Occurred()) throw pyb::error_already_set();
            return false;
        }
        if (PyFloat_Check(v)) {
            out.values[k] = PyFloat_AS_DOUBLE(v);
        } else if (PyLong_Check(v)) {
            const double d = PyLong_AsDouble(v);
            // -1.0 is also a legitimate value, so only the pending error tells an int too large
            // for a double. It is cleared because the general path will convert the value again.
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
    // Addresses are taken only after values has its final size, since a later resize could move
    // the elements.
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
            // Absence is only counted here, so that a misspelt name is reported as unknown rather
            // than as missing.
            continue;
        }
        arrays[k] = to_array(v);
        if (arrays[k].ndim() > 1)
            kiv::py::refuse(errc::wrong_arity,
                            fmt::format("the value of {} has shape {}; a symbol takes a number, or one "
                                        "dimension of values for many points",
                                        pyb::str(keys[k]).cast<std::string>(), shape_text(arrays[k])));
        present[k] = true;
        ++found;
    }
    // With symbols x and y, {x, z} finds 1 of 2 entries and is refused for z; {x} finds 1 of 1 and
    // is refused for lacking y.
    if (found != static_cast<std::size_t>(PyDict_Size(x.ptr()))) refuse_unknown(x, keys);
    if (found != nsym) refuse_missing(x, keys);

    bool any = false;
    std::uint64_t n = 1;
    for (auto& a : arrays) {
        if (a.ndim() != 1) continue;
        const auto len = static_cast<std::uint64_t>(a.shape(0));
        // The first array sets the length; later ones must match it exactly, so lengths 1 and 3
        // are refused, not stretched.
        if (any && len != n)
            kiv::py::refuse(errc::wrong_arity, fmt::format("the values have different lengths ({} and {}); "
                                                           "every symbol needs one value per point, or one for all",
                                                           n, len));
        n = len;
        any = true;
    }
    out.points = n;
    // One array of length 1 is enough to make the batch count as batched, though it holds a single
    // point.
    out.batched = any;
    out.count = nsym;
    out.columns.resize(nsym);
    std::size_t scalars = 0;
    for (auto& a : arrays)
        if (a.ndim() == 0 && n != 1) ++scalars;
    // Sized once for all repeated scalars, because columns will point into it. With x of length 3
    // and y = 2.0, n is 3, one scalar is counted, and y's column becomes 2, 2, 2.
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
        // Moving the array object hands over its reference and leaves its data in place, so the
        // column pointer taken above stays valid.
        out.owned.push_back(std::move(a));
    }
}

}  // namespace

PointArray to_array(pyb::handle obj) { return PointArray(pyb::reinterpret_borrow<pyb::object>(obj)); }

namespace {

// `names` are the rows' symbols when the rows are a point's (for the note).
void read_rows(pyb::handle x, std::size_t count, PointBatch& out, const std::vector<pyb::object>* names) {
    PointArray a = to_array(x);
    if (a.ndim() == 1 && static_cast<std::size_t>(a.shape(0)) == count) {
        out.points = 1;
        out.batched = false;
    } else if (a.ndim() == 2 && static_cast<std::size_t>(a.shape(0)) == count) {
        out.points = static_cast<std::uint64_t>(a.shape(1));
        out.batched = true;
    } else {
        kiv::py::refuse(errc::wrong_arity,
                        fmt::format("the array has shape {}; accepted are ({},) for one point and ({}, n) for n "
                                    "points{}",
                                    shape_text(a), count, count,
                                    names ? fmt::format(", one row per symbol in this order: {}; or a dict keyed "
                                                        "by symbol name", name_list(*names))
                                          : std::string()));
    }
    out.count = count;
    out.columns.resize(count);
    // Rows are contiguous in C order: for shape (2, 3), row 1 starts at element 3. For a single
    // point, points is 1 and each column is one element.
    for (std::size_t k = 0; k < count; ++k) out.columns[k] = a.data() + k * out.points;
    out.owned.push_back(std::move(a));
}

}  // namespace

void read_array_point(pyb::handle x, std::size_t count, PointBatch& out) { read_rows(x, count, out, nullptr); }

void read_point(pyb::handle x, const SymbolKeys& keys, PointBatch& out) {
    if (PyDict_Check(x.ptr())) {
        if (!fast_dict(x, keys, out)) {
            out.values.clear();
            out.columns.clear();
            general_dict(x, keys, out);
        }
        return;
    }
    read_rows(x, keys.size(), out, &keys);
    // Only arrays depend on symbol order, so dict points return before this check. The flag is set
    // first, so the warning is not tried again even if giving it throws.
    if (keys.misordered && !keys.warned) [[unlikely]] {
        keys.warned = true;
        kiv::py::warn_unpadded(*keys.misordered);
    }
}

}  // namespace kiv::rt::detail
