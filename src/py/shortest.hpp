#pragma once
// Doubles as text the way std::format's default presentation writes them: the
// fewest digits that read back to the same value, plain unless exponent
// notation is shorter. {fmt}'s "{}" switches to exponents at fixed magnitudes
// instead (it writes 1e+05 as 100000), so it cannot be used here.
#include <charconv>
#include <cmath>
#include <string>

namespace kiv::py {

inline std::string shortest(double v) {
    // Any NaN, whatever its sign bit and payload.
    if (std::isnan(v)) return "nan";
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

}  // namespace kiv::py
