#pragma once
// Result arrays of the shapes the engine states: new C-contiguous float64
// NumPy arrays, or floats.
#include <array>
#include <optional>
#include <vector>

#include <pybind11/numpy.h>

#include "equation/request.hpp"

namespace kiv::py {

using ResultArray = pybind11::array_t<double, pybind11::array::c_style>;

inline ResultArray array_of(const rt::ResultShape& shape) {
    std::vector<pybind11::ssize_t> dims(shape.dims.begin(), shape.dims.begin() + shape.rank);
    return ResultArray(dims);
}

// The results of one method call, allocated before the engine fills them.
class Results {
public:
    explicit Results(const rt::Request& request) : shapes_(request.results()) {
        for (std::size_t i = 0; i < shapes_.size(); ++i) {
            // An empty array costs time, so a float result makes none.
            if (shapes_[i].scalar) {
                pointers_[i] = &scalars_[i];
            } else {
                arrays_[i] = array_of(shapes_[i]);
                pointers_[i] = arrays_[i]->mutable_data();
            }
        }
    }

    std::span<double* const> pointers() const noexcept { return {pointers_.data(), shapes_.size()}; }

    // One result bare, several as a tuple.
    pybind11::object object() const {
        if (shapes_.size() == 1) return at(0);
        pybind11::tuple t(shapes_.size());
        for (std::size_t i = 0; i < shapes_.size(); ++i) t[i] = at(i);
        return t;
    }

private:
    pybind11::object at(std::size_t i) const {
        return shapes_[i].scalar ? pybind11::object(pybind11::float_(scalars_[i])) : pybind11::object(*arrays_[i]);
    }

    std::span<const rt::ResultShape> shapes_;
    std::array<double, 3> scalars_{};
    std::array<std::optional<ResultArray>, 3> arrays_;
    std::array<double*, 3> pointers_{};
};

}  // namespace kiv::py
