#pragma once
// The closed set of reasons kiv refuses something. The numbering is part of the
// external interface (Python compares Error.code with integers, the companion
// library reports failures with the same numbers): never renumber.
#include <array>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace kiv {

enum class errc : std::uint8_t {
    short_point = 0,
    wrong_arity = 1,
    wrong_direction = 2,
    unknown_symbol = 3,
    index_out_of_range = 4,
    wrong_column_count = 5,
    no_arena = 6,
    no_graph = 7,
    sealed_arena = 8,
    not_univariate = 9,
    unsupported_scalar = 10,
    archive_io = 11,
    bad_archive = 12,
    archive_corrupt = 13,
    archive_mismatch = 14,
    jit_target = 15,
    jit_module = 16,
    jit_object = 17,
    jit_verify = 18,
    jit_lookup = 19,
    bad_syntax = 20,
    unknown_function = 21,
    wrong_argument_count = 22,
    no_device = 23,
    device_compile = 24,
    device_launch = 25,
};

inline constexpr std::size_t errc_count = 26;

struct ErrcInfo {
    std::string_view name;
    std::string_view message;
};

// One row per code, in code order.
inline constexpr std::array<ErrcInfo, errc_count> errc_table{{
    {"short_point", "the point supplies fewer values than the expression has symbols"},
    {"wrong_arity", "the point supplies one value per symbol, and this one does not"},
    {"wrong_direction", "the direction supplies one value per symbol, and this one does not"},
    {"unknown_symbol", "no symbol of that name"},
    {"index_out_of_range", "the index does not name a symbol of this expression"},
    {"wrong_column_count", "wrong number of output columns"},
    {"no_arena", "no arena is current -- name symbols inside kiv::rt::equation()"},
    {"no_graph", "the expression has no graph (a bare literal names none)"},
    {"sealed_arena", "the arena already backs an equation, so its symbols are final"},
    {"not_univariate", "needs exactly one symbol"},
    {"unsupported_scalar", "an operation the sweep's scalar type does not define"},
    {"archive_io", "the file could not be read or written"},
    {"bad_archive", "not a kiv graph file, or a format this build does not read"},
    {"archive_corrupt", "the file's checksum or its structure does not hold"},
    {"archive_mismatch", "the file loads, but does not describe this equation"},
    {"jit_target", "the JIT could not bring up a target for this host"},
    {"jit_module", "the JIT could not take the emitted module"},
    {"jit_object", "the JIT could not link an object compiled earlier"},
    {"jit_verify", "the emitted module failed verification"},
    {"jit_lookup", "the compiled kernel has no such symbol"},
    {"bad_syntax", "not an expression this grammar accepts"},
    {"unknown_function", "no function of that name"},
    {"wrong_argument_count", "the function takes a different number of arguments"},
    {"no_device", "no OpenCL device with double precision answers the selector"},
    {"device_compile", "the device's compiler refused the emitted kernel"},
    {"device_launch", "the device could not run the kernel or move its columns"},
}};

// The message of a code, or "?" for a number outside the table.
constexpr std::string_view message(errc code) noexcept {
    auto i = static_cast<std::size_t>(code);
    return i < errc_count ? errc_table[i].message : std::string_view("?");
}

// A refusal reason as a plain value.
struct error {
    errc code;
};

}  // namespace kiv

// Formats as the message of the code; fill, alignment, width and precision work as for a string.
template <>
struct fmt::formatter<kiv::error> : fmt::formatter<std::string_view> {
    auto format(const kiv::error& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(kiv::message(e.code), ctx);
    }
};
