#pragma once
// The text grammar of libkiv.so.1: source text to a flat list of entries, each
// using only earlier ones.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/errc.hpp"
#include "kiv/lib/export.hpp"

namespace kiv::rt::text {

struct ParsedNode {
    std::uint8_t op = 0;            // operation code; unused for leaves
    std::uint32_t a = 0xFFFFFFFFu;  // earlier entries
    std::uint32_t b = 0xFFFFFFFFu;
    std::uint32_t c = 0xFFFFFFFFu;
    std::uint32_t index = 0;        // leaf 1: into names; leaf 2: into literals
    std::uint8_t leaf = 0;          // 0 operation, 1 symbol, 2 number
};

struct Parsed {
    std::vector<ParsedNode> nodes;
    std::vector<std::string> names;
    std::vector<std::string> literals;
    std::uint32_t root = 0;
};

// bad_syntax, unknown_function or wrong_argument_count on refusal.
KIV_LIB_API std::expected<Parsed, errc> parse(std::string_view source);

}  // namespace kiv::rt::text
