#pragma once
// Point, direction and weight arguments as input columns.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace kiv::rt::detail {

// Columns may point into the batch's own small buffers, so a batch is filled in
// place and never moved or copied.
struct PointBatch {
    PointBatch() = default;
    PointBatch(const PointBatch&) = delete;
    PointBatch& operator=(const PointBatch&) = delete;

    boost::container::small_vector<const double*, 16> columns;
    std::size_t count = 0;
    boost::container::small_vector<double, 16> values;
    boost::container::small_vector<pybind11::object, 2> owned;
    boost::container::small_vector<double, 16> broadcast;
    std::uint64_t points = 1;
    bool batched = false;
};

// NumPy's conversion to float64, C order, with forced casting; its errors
// propagate unchanged. Alignment is asked for too: columns are read through
// double pointers, so a float64 view at an odd byte offset is copied (and an
// array that already qualifies comes back as itself).
using PointArray = pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast |
                                                 pybind11::detail::npy_api::NPY_ARRAY_ALIGNED_>;
PointArray to_array(pybind11::handle obj);

// An equation's symbol names as the keys of point dictionaries, in symbol
// order, and what reading an array point needs to know of them: two names
// whose numbers run against their name order (decided once, when the equation
// is made; py/unpadded.hpp) and whether the warning about them has been given.
struct SymbolKeys : std::vector<pybind11::object> {
    std::optional<std::pair<std::string, std::string>> misordered;
    mutable bool warned = false;
};

// A point by symbol name (a dict) or as an array of one row per symbol.
void read_point(pybind11::handle x, const SymbolKeys& keys, PointBatch& out);

// A point as an array only (no dictionary form), with count rows.
void read_array_point(pybind11::handle x, std::size_t count, PointBatch& out);

}  // namespace kiv::rt::detail
