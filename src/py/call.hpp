#pragma once
// A bound call: an equation, a result kind and an input buffer fixed once;
// every call re-runs the sweep into the same output arrays.
#include <memory>
#include <optional>

#include <boost/container/small_vector.hpp>
#include <pybind11/numpy.h>

#include "equation/equation.hpp"
#include "py/points.hpp"

namespace kiv::py {

// An owned NumPy array and its column pointers (column k at element k * n).
struct ArrayColumns {
    pybind11::array_t<double, pybind11::array::c_style> array;
    boost::container::small_vector<double*, 32> columns;
};

// Zeroed scratch columns.
struct ColumnSet {
    std::vector<double> storage;
    boost::container::small_vector<double*, 32> columns;
};

class PyCall {
public:
    PyEquation* equation = nullptr;
    rt::Want want = rt::Want::Jacobian;
    pybind11::object input;
    std::unique_ptr<rt::detail::PointBatch> point;
    std::optional<ArrayColumns> values;
    std::optional<ColumnSet> first_columns;
    std::optional<pybind11::array_t<double, pybind11::array::c_style>> first_order;
    std::optional<ColumnSet> second_columns;
    std::optional<pybind11::array_t<double, pybind11::array::c_style>> hessian;

    static std::unique_ptr<PyCall> make(PyEquation& eq, pybind11::handle x, rt::Want want);
    void operator()();
    std::string repr() const;
};

}  // namespace kiv::py
