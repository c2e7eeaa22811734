#pragma once
// The text grammar of libkiv.so.1: source text to a flat list of entries, each
// using only earlier ones.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/errc.hpp"
#include "kiv/none.hpp"
#include "kiv/lib/export.hpp"

namespace kiv::rt::text {

// What an entry is: its `leaf` byte.
enum class Leaf : std::uint8_t { operation = 0, symbol = 1, number = 2 };

// The operator an entry completes when the text wrote one that has no
// operation code of its own (its `derived` byte): the entry and those before
// it spell it with operations, and `left` and `right` name its operands.
enum class Derived : std::uint8_t { none = 0, sub = 1, eq = 2, ne = 3, gt = 4, ge = 5 };

struct ParsedNode {
    std::uint8_t op = 0;           // operation code; unused for leaves
    std::uint32_t a = kNone32;     // earlier entries
    std::uint32_t b = kNone32;
    std::uint32_t c = kNone32;
    std::uint32_t index = 0;       // leaf 1: into names; leaf 2: into literals
    std::uint8_t leaf = 0;         // a Leaf: 0 operation, 1 symbol, 2 number
    std::uint8_t derived = 0;      // a Derived
    std::uint32_t left = kNone32;  // earlier entries: the derived operator's operands
    std::uint32_t right = kNone32;
};

struct Parsed {
    std::vector<ParsedNode> nodes;
    std::vector<std::string> names;
    std::vector<std::string> literals;
    std::uint32_t root = 0;
};

// bad_syntax, unknown_function or wrong_argument_count on refusal.
KIV_LIB_API std::expected<Parsed, errc> parse(std::string_view source);

// Where and why a text was refused, for messages: the token at byte `offset`
// (`length` bytes; 0 at the end of the text) is where parsing stopped, and
// `expected` says in words what the grammar would have taken there.
struct ParseFailure {
    errc code = errc::bad_syntax;
    std::size_t offset = 0;
    std::size_t length = 0;
    std::string expected;
};

// parse() with the place of a refusal (the same entries on success).
KIV_LIB_API std::expected<Parsed, ParseFailure> parse_located(std::string_view source);

}  // namespace kiv::rt::text
