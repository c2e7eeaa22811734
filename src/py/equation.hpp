#pragma once
// The object behind the Python class Equation: the engine's equation and what
// only Python needs of it, the symbol names as interned strings for point
// dictionaries and as the tuple the `symbols` property copies.
#include <array>
#include <vector>

#include <pybind11/pybind11.h>

#include "equation/equation.hpp"
#include "py/points.hpp"

namespace kiv::py {

class PyEquation : public rt::Equation {
public:
    explicit PyEquation(rt::Equation&& eq);

    // The Python object of a new equation.
    static pybind11::object wrap(rt::Equation&& eq);

    const rt::detail::SymbolKeys& keys() const noexcept { return keys_; }
    const pybind11::tuple& key_tuple() const noexcept { return key_tuple_; }

    // The index arrays of the sparse results of each kind (Jacobian, Hessian):
    // made once, read-only, and shared by every result of the kind, so a
    // result passed back as `out=` is known by them.
    std::array<pybind11::object, 2> sparse_indices, sparse_indptr;

private:
    rt::detail::SymbolKeys keys_;
    pybind11::tuple key_tuple_;
};

}  // namespace kiv::py
