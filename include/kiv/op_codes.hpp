#pragma once
// The operation codes. Stored in node records as one byte and compared as
// bytes; every table indexed by code follows this numbering (kiv/ops.hpp
// holds the table of what each code means).
#include <cstddef>
#include <cstdint>

namespace kiv::rt {

enum class Op : std::uint8_t {
    constant = 0, var = 1, seed = 2,
    neg = 3, abs = 4, sign = 5, sin = 6, cos = 7, exp = 8, tan = 9, log = 10,
    log10 = 11, sqrt = 12, cbrt = 13, asin = 14, acos = 15, atan = 16, sinh = 17,
    cosh = 18, tanh = 19, asinh = 20, acosh = 21, atanh = 22, erf = 23,
    add = 24, mul = 25, div = 26, pow = 27, atan2 = 28, hypot = 29, max = 30,
    min = 31, lt = 32, le = 33,
    select = 34,
};

inline constexpr std::size_t op_count = 35;

}  // namespace kiv::rt
