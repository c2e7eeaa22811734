/*
 * Splits expression text into tokens, one per call of next(), which skips blanks, hands numbers to
 * number() and matches two-character operators before their one-character beginnings. Token texts
 * are views into the source, so the source must outlive them. Characters that start no token come
 * back as Tok::bad instead of stopping the lexer. literal_text then decides whether a number's
 * text can stand as a double, using decimal_order to tell underflow from overflow.
 */
#include "lexer.hpp"

#include <charconv>
#include <cstdint>
#include <system_error>

namespace kiv::rt::text::detail {

namespace {

// Plain comparisons keep these tests independent of the locale and defined for negative char
// values.
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_name_start(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
constexpr bool is_name_char(char c) noexcept { return is_name_start(c) || is_digit(c); }
constexpr bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Decimal order of magnitude of a number token that holds a non-zero digit:
// the power of ten of its leading digit. Saturates, so a thousand-digit exponent
// cannot overflow the arithmetic.
std::int64_t decimal_order(std::string_view t) noexcept {
    // Past the cap e stays below about 10 * 2^40, so neither the next step nor the sum with order
    // can overflow 64 bits.
    constexpr std::int64_t cap = std::int64_t{1} << 40;
    std::size_t i = 0;
    std::int64_t int_digits = 0;
    while (i < t.size() && is_digit(t[i])) { ++i; ++int_digits; }
    std::int64_t order = 0;
    bool found = false;
    for (std::size_t k = 0; k < static_cast<std::size_t>(int_digits); ++k) {
        // In "0120" the first non-zero digit is at k = 1 of 4, giving 4 - 1 - 1 = 2, the hundreds.
        if (t[k] != '0') { order = int_digits - static_cast<std::int64_t>(k) - 1; found = true; break; }
    }
    if (i < t.size() && t[i] == '.') {
        ++i;
        std::int64_t j = 0;
        while (i < t.size() && is_digit(t[i])) {
            // In "0.005" two zeros precede the 5, so j = 2 and the order is -3.
            if (!found && t[i] != '0') { order = -(j + 1); found = true; }
            ++i; ++j;
        }
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
        std::int64_t e = 0;
        // Expects only digits up to the end of the token, as number() produces them.
        for (; i < t.size(); ++i) e = e < cap ? e * 10 + (t[i] - '0') : cap;
        // The exponent shifts the leading digit: "0.001e5" gives -3 + 5 = 2.
        order += negative ? -e : e;
    }
    return order;
}

}  // namespace

void Lexer::skip_blanks() noexcept {
    while (pos_ < src_.size() && is_blank(src_[pos_])) ++pos_;
}

// Moves past blanks but leaves the parenthesis itself unread.
bool Lexer::at_open_paren() noexcept {
    skip_blanks();
    return pos_ < src_.size() && src_[pos_] == '(';
}

// Steps over one character without looking, so call it only right after at_open_paren() returned
// true.
void Lexer::skip_open_paren() noexcept { ++pos_; }

// [0-9]+ ('.' [0-9]*)? | '.' [0-9]+, then an optional exponent e[+-]?[0-9]+.
// An 'e' without digits after it is left for the next token (so "1e" is a
// number followed by a name, which the parser refuses).
Token Lexer::number() noexcept {
    const std::size_t start = pos_;
    auto digits = [&] { while (pos_ < src_.size() && is_digit(src_[pos_])) ++pos_; };
    digits();
    if (pos_ < src_.size() && src_[pos_] == '.') { ++pos_; digits(); }
    if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
        // Looks ahead with p and moves pos_ only once a digit is found. "2e+3" is one token, while
        // "2e+" yields "2", then the name "e", then a plus.
        std::size_t p = pos_ + 1;
        if (p < src_.size() && (src_[p] == '+' || src_[p] == '-')) ++p;
        if (p < src_.size() && is_digit(src_[p])) { pos_ = p; digits(); }
    }
    return {Tok::number, src_.substr(start, pos_ - start)};
}

Token Lexer::next() noexcept {
    skip_blanks();
    if (pos_ >= src_.size()) return {Tok::end, {}};
    const std::size_t start = pos_;
    const char c = src_[pos_];
    // A NUL stands for the missing character at the end of the text, so the two-character tests
    // below simply fail.
    const char d = pos_ + 1 < src_.size() ? src_[pos_ + 1] : '\0';
    auto one = [&](Tok k) { pos_ += 1; return Token{k, src_.substr(start, 1)}; };
    auto two = [&](Tok k) { pos_ += 2; return Token{k, src_.substr(start, 2)}; };

    // A dot counts as a number only with a digit behind it; a lone dot ends up as Tok::bad.
    if (is_digit(c) || (c == '.' && is_digit(d))) return number();
    if (is_name_start(c)) {
        while (pos_ < src_.size() && is_name_char(src_[pos_])) ++pos_;
        return {Tok::name, src_.substr(start, pos_ - start)};
    }
    switch (c) {
        case '+': return one(Tok::plus);
        case '-': return one(Tok::minus);
        // "**" and "^" give the same token kind and differ only in their text.
        case '*': return d == '*' ? two(Tok::power) : one(Tok::star);
        case '/': return one(Tok::slash);
        case '^': return one(Tok::power);
        case '<': return d == '=' ? two(Tok::le) : one(Tok::lt);
        case '>': return d == '=' ? two(Tok::ge) : one(Tok::gt);
        case '=': return d == '=' ? two(Tok::eq) : one(Tok::bad);
        case '!': return d == '=' ? two(Tok::ne) : one(Tok::bad);
        case '(': return one(Tok::lparen);
        case ')': return one(Tok::rparen);
        case ',': return one(Tok::comma);
        // Consumes the character, so repeated calls still reach the end.
        default: return one(Tok::bad);
    }
}

// Returns the token itself when it fits a double, "0" when it underflows, and nullopt when it
// overflows or is not wholly a number. from_chars reports both range errors alike, so the decimal
// order decides: "1e-400" has order -400 and becomes "0", "1e400" has order 400 and is refused.
std::optional<std::string_view> literal_text(std::string_view token) noexcept {
    double value = 0.0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec == std::errc{} && end == token.data() + token.size()) return token;
    if (ec == std::errc::result_out_of_range && end == token.data() + token.size()) {
        // Out of range either way; only a leading digit below 10^0 can mean underflow.
        if (decimal_order(token) < 0) return std::string_view("0");
    }
    return std::nullopt;
}

}  // namespace kiv::rt::text::detail
