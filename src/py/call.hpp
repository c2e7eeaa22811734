#pragma once
// A bound call: an equation, a result kind and an input buffer fixed once;
// every call re-runs the engine's request into the same output arrays.
#include <memory>
#include <optional>
#include <string>

#include <pybind11/numpy.h>

#include "equation/request.hpp"
#include "py/equation.hpp"
#include "py/points.hpp"
#include "py/results.hpp"

namespace kiv::py {

class PyCall {
public:
    PyEquation* equation = nullptr;
    rt::Want want = rt::Want::Jacobian;
    pybind11::object input;
    std::unique_ptr<rt::detail::PointBatch> point;
    rt::Request request;
    std::optional<ResultArray> values;
    std::optional<ResultArray> first_order;
    std::optional<ResultArray> hessian;

    static std::unique_ptr<PyCall> make(PyEquation& eq, pybind11::handle x, rt::Want want);
    void operator()();
    std::string repr() const;
};

}  // namespace kiv::py
