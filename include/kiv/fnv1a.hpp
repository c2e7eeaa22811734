#pragma once
// FNV-1a, 64 bits: the model digest of graph files, the fingerprint of a
// program and the row hash of the Hessian colouring. Header-only, so the
// companion library and the engine share the one definition.
#include <cstddef>
#include <cstdint>

namespace kiv {

class Fnv1a {
public:
    static constexpr std::uint64_t kOffset = 0xcbf29ce484222325ull;
    static constexpr std::uint64_t kPrime = 0x100000001b3ull;

    constexpr void byte(std::uint8_t b) noexcept { h_ = (h_ ^ b) * kPrime; }
    // The value's bytes, least significant first.
    template <class T>
    constexpr void le(T v) noexcept {
        const auto bits = static_cast<std::uint64_t>(v);
        for (std::size_t i = 0; i < sizeof(T); ++i) byte(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
    // One step over a whole word instead of its bytes: enough where the hash
    // only sorts values into buckets in memory and is never stored.
    constexpr void word(std::uint64_t w) noexcept { h_ = (h_ ^ w) * kPrime; }
    constexpr std::uint64_t value() const noexcept { return h_; }

private:
    std::uint64_t h_ = kOffset;
};

}  // namespace kiv
