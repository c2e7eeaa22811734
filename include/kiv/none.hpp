#pragma once
// The all-ones value of each width: an absent index, slot or entry. Node ids
// have their own typed name for it, kNoNode (include/kiv/node.hpp), equal to kNone32.
#include <cstdint>

namespace kiv {

inline constexpr std::uint32_t kNone32 = ~std::uint32_t{0};
inline constexpr std::uint64_t kNone64 = ~std::uint64_t{0};

}  // namespace kiv
