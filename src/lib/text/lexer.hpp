#pragma once
// Tokens of the text grammar. The lexer works on raw bytes: only printable ASCII
// and the four blanks are part of the grammar, so a NUL byte or any byte of a
// multi-byte UTF-8 sequence is simply a character no token starts with.
#include <cstddef>
#include <optional>
#include <string_view>

namespace kiv::rt::text::detail {

enum class Tok : unsigned char {
    number, name,
    plus, minus, star, slash, power,   // power is both ** and ^
    lt, le, gt, ge, eq, ne,
    lparen, rparen, comma,
    end,
    bad,  // a byte or byte sequence that starts no token
};

struct Token {
    Tok kind = Tok::end;
    std::string_view text;  // the token's bytes in the source
};

class Lexer {
public:
    explicit Lexer(std::string_view source) noexcept : src_(source) {}

    Token next() noexcept;
    // True when the next non-blank byte is '(' (a name followed by it is a call).
    bool at_open_paren() noexcept;
    void skip_open_paren() noexcept;  // only after at_open_paren() said true

private:
    void skip_blanks() noexcept;
    Token number() noexcept;

    std::string_view src_;
    std::size_t pos_ = 0;
};

// The text a number token contributes as a literal: the token itself when it
// reads as a finite double, "0" when it is too small to be anything but zero (so
// every reader agrees on its value), nothing when it overflows.
std::optional<std::string_view> literal_text(std::string_view token) noexcept;

}  // namespace kiv::rt::text::detail
