#pragma once
// The object code of one kernel: one relocatable object per piece (pieces.hpp),
// kept, sealed and cached as one byte string. Integers little-endian: the
// object count (u32), then each object's length (u64) and bytes.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kiv::jit::detail {

std::vector<std::uint8_t> pack_objects(std::span<const std::vector<std::uint8_t>> objects);

// The objects of `code`, as views into it; nullopt when the framing does not add
// up or an object is empty.
std::optional<std::vector<std::span<const std::uint8_t>>> unpack_objects(std::span<const std::uint8_t> code);

}  // namespace kiv::jit::detail
