/*
 * Packs the objects of one kernel into a single byte string and splits such a string again.
 * Reading consumes the input view from the front: each integer or object taken shortens it, so the
 * view's size is always what remains to be checked against. The results point into the caller's
 * bytes, which must outlive them.
 */
#include "object_set.hpp"

namespace kiv::jit::detail {

namespace {

template <class T>
void put(std::vector<std::uint8_t>& out, T v) {
    // Lowest byte first on any host: a 32-bit 258 is written as 2, 1, 0, 0.
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

template <class T>
std::optional<T> get(std::span<const std::uint8_t>& in) {
    if (in.size() < sizeof(T)) return std::nullopt;
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(in[i]) << (8 * i));
    in = in.subspan(sizeof(T));
    return v;
}

}  // namespace

std::vector<std::uint8_t> pack_objects(std::span<const std::vector<std::uint8_t>> objects) {
    std::size_t size = 4;
    for (const auto& o : objects) size += 8 + o.size();
    std::vector<std::uint8_t> out;
    out.reserve(size);
    put(out, static_cast<std::uint32_t>(objects.size()));
    for (const auto& o : objects) {
        put(out, static_cast<std::uint64_t>(o.size()));
        out.insert(out.end(), o.begin(), o.end());
    }
    return out;
}

std::optional<std::vector<std::span<const std::uint8_t>>> unpack_objects(std::span<const std::uint8_t> code) {
    auto count = get<std::uint32_t>(code);
    // Each object needs at least its 8 length bytes, so 24 remaining bytes allow a count of 3 at
    // most. This bounds the reserve below before memory is asked for.
    if (!count || *count == 0 || *count > code.size() / 8) return std::nullopt;
    std::vector<std::span<const std::uint8_t>> objects;
    objects.reserve(*count);
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto size = get<std::uint64_t>(code);
        if (!size || *size == 0 || *size > code.size()) return std::nullopt;
        objects.push_back(code.first(static_cast<std::size_t>(*size)));
        code = code.subspan(static_cast<std::size_t>(*size));
    }
    // Leftover bytes mean the lengths do not describe the whole string.
    if (!code.empty()) return std::nullopt;
    return objects;
}

}  // namespace kiv::jit::detail
