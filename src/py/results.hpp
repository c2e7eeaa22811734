#pragma once
// Result arrays: one leading axis per dimension of the result, the output axis
// dropped for a one-output equation, a trailing point axis when batched.
#include <cstdint>
#include <initializer_list>
#include <vector>

#include <pybind11/numpy.h>

namespace kiv::py {

using ResultArray = pybind11::array_t<double, pybind11::array::c_style>;

inline ResultArray make_result(std::uint64_t nout, std::initializer_list<std::uint64_t> rest, bool batched,
                               std::uint64_t n, bool drop_outputs = true) {
    std::vector<pybind11::ssize_t> shape;
    if (!(drop_outputs && nout == 1)) shape.push_back(static_cast<pybind11::ssize_t>(nout));
    for (auto d : rest) shape.push_back(static_cast<pybind11::ssize_t>(d));
    if (batched) shape.push_back(static_cast<pybind11::ssize_t>(n));
    return ResultArray(shape);
}

// Column k of a block laid out row-major with n points per row.
inline std::vector<double*> columns_of(double* data, std::size_t count, std::uint64_t n) {
    std::vector<double*> cols(count);
    for (std::size_t k = 0; k < count; ++k) cols[k] = data + k * n;
    return cols;
}

}  // namespace kiv::py
