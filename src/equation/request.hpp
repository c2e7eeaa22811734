#pragma once
// One call of an Equation method, or one bound call: prepared first, which
// acquires the kind's program and states the shape of every result array, so
// the caller can allocate them; then run into them, as often as the caller likes.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <boost/container/small_vector.hpp>

#include "kiv/want.hpp"

namespace kiv::rt {

namespace detail {
template <class T>
struct Compiled;
}  // namespace detail

// The shape of one result: the dimensions of a C-contiguous float64 array, or
// a float when `scalar` (one output at a point without a point axis).
struct ResultShape {
    std::array<std::uint64_t, 4> dims{};
    std::uint8_t rank = 0;
    bool scalar = false;

    std::uint64_t size() const noexcept {
        std::uint64_t s = 1;
        for (std::uint8_t i = 0; i < rank; ++i) s *= dims[i];
        return s;
    }
};

// The pattern of a sparse result in compressed sparse rows (views into the
// equation's plans, valid for its life).
struct SparseShape {
    std::uint64_t rows = 0, columns = 0;
    std::span<const std::uint64_t> rowptr;  // rows + 1
    std::span<const std::uint32_t> col;     // ascending within each row
};

using Scratch = boost::container::small_vector<double, 16>;

// Method calls return their results as a tuple in this order (a lone result
// bare); a bound call keeps them as its value, Jacobian and Hessian.
class Request {
public:
    Want want() const noexcept { return want_; }
    std::uint64_t points() const noexcept { return n_; }
    std::span<const ResultShape> results() const noexcept { return {shapes_.data(), count_}; }

private:
    friend class Equation;

    Want want_ = Want::Value;
    std::uint64_t n_ = 1;
    bool bound_ = false;    // a bound call: reads the point's columns only
    bool several_ = false;  // the Hessians of several outputs, at one point
    std::shared_ptr<const detail::Compiled<double>> holder_;  // as acquired when prepared (a bound run refreshes it)
    std::array<ResultShape, 3> shapes_{};
    std::uint8_t count_ = 0;
    // The compressed Hessian's entries, recovered into the dense result, a
    // row of n points per entry: inline for a small equation at one point, so
    // such a request allocates nothing. Only a run points into them (a request
    // moves, and inline storage moves with it).
    Scratch second_;
};

}  // namespace kiv::rt
