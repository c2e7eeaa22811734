#pragma once
#include <array>
#include <cstdint>
#include <string_view>

namespace kiv::rt {

// A result kind. The same number selects the kind's program, kernel slot,
// cache entry and dependency index everywhere.
enum class Want : std::uint8_t {
    Value = 0,
    Jacobian = 1,
    Hessian = 2,
    Hvp = 3,
    Vjp = 4,
    Jvp = 5,
    Gradient = 6,
};

inline constexpr std::size_t want_count = 7;

inline constexpr std::array<std::string_view, want_count> want_names{
    "Value", "Jacobian", "Hessian", "Hvp", "Vjp", "Jvp", "Gradient"};

}  // namespace kiv::rt
