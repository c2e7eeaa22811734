// Operator-precedence parser with explicit operator and operand stacks: nothing
// recurses, so the depth of nesting costs heap memory only, never native stack.
// Every entry is appended once its operands exist, which makes the flat list
// ordered by construction.
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "kiv/lib/text.hpp"
#include "kiv/ops.hpp"
#include "lexer.hpp"

namespace kiv::rt::text {

namespace {

using detail::Lexer;
using detail::Tok;
using detail::Token;

// Binding strength, lowest first. Unary minus sits between * and **, so -x**2
// is -(x**2) while 2**-x still takes the minus as part of its exponent.
enum Prec : int { p_cmp = 1, p_add = 2, p_mul = 3, p_unary = 4, p_pow = 5 };

int binary_prec(Tok t) noexcept {
    switch (t) {
        case Tok::plus: case Tok::minus: return p_add;
        case Tok::star: case Tok::slash: return p_mul;
        case Tok::power: return p_pow;
        case Tok::lt: case Tok::le: case Tok::gt: case Tok::ge: case Tok::eq: case Tok::ne: return p_cmp;
        default: return 0;
    }
}

// The callable names are exactly the module's functions plus select.
std::optional<Op> function_named(std::string_view name) noexcept {
    for (std::size_t i = 0; i < op_count; ++i) {
        const auto op = static_cast<Op>(i);
        if (op_table[i].name == name && (has_module_function(op) || op == Op::select)) return op;
    }
    return std::nullopt;
}

struct Frame {
    enum Kind : unsigned char { binary, negate, paren, call } kind;
    Tok tok = Tok::end;         // binary: the operator
    Op fn = Op::constant;       // call: the function
    std::uint32_t argc = 0;     // call: arguments completed so far
};

// What each state of the parser takes next, in words.
constexpr std::string_view expect_operand = "a number, a name, '(' or a sign";
constexpr std::string_view expect_operator = "an operator, ',', ')' or the end of the text";

std::string function_names() {
    std::string out;
    for (std::size_t i = 0; i < op_count; ++i) {
        const auto op = static_cast<Op>(i);
        if (!has_module_function(op) && op != Op::select) continue;
        if (!out.empty()) out += ", ";
        out += op_table[i].name;
    }
    return out;
}

class Parser {
public:
    explicit Parser(std::string_view source) : src_(source), lex_(source) {}

    std::expected<Parsed, ParseFailure> run();

private:
    using Fail = std::unexpected<ParseFailure>;

    // A refusal at the current token.
    Fail fail(errc code, std::string expected) const {
        return Fail(ParseFailure{.code = code, .offset = at_, .length = length_, .expected = std::move(expected)});
    }
    Fail bad(bool want_operand) const {
        return fail(errc::bad_syntax, std::string(want_operand ? expect_operand : expect_operator));
    }
    Fail wrong_count(const Frame& f) const {
        const auto n = arity(f.fn);
        return fail(errc::wrong_argument_count, fmt::format("{} argument{} for {}", n, n == 1 ? "" : "s",
                                                            op_table[static_cast<std::size_t>(f.fn)].name));
    }

    bool emit(ParsedNode n) {
        if (out_.nodes.size() >= std::numeric_limits<std::uint32_t>::max() - 1) return false;
        out_.nodes.push_back(n);
        return true;
    }
    bool op1(Op op, std::uint32_t a) { return emit({.op = static_cast<std::uint8_t>(op), .a = a}); }
    bool op2(Op op, std::uint32_t a, std::uint32_t b) {
        return emit({.op = static_cast<std::uint8_t>(op), .a = a, .b = b});
    }
    std::uint32_t last() const noexcept { return static_cast<std::uint32_t>(out_.nodes.size() - 1); }

    bool symbol(std::string_view name);
    bool number(std::string_view text);
    bool reduce_top();
    bool build_binary(Tok t, std::uint32_t a, std::uint32_t b);
    bool derived(Derived d, std::uint32_t left, std::uint32_t right);
    std::optional<errc> finish_call(const Frame& f);
    bool reduce_while(int incoming);

    std::string_view src_;
    Lexer lex_;
    std::size_t at_ = 0;      // the current token's offset and length
    std::size_t length_ = 0;
    Parsed out_;
    std::vector<Frame> ops_;
    std::vector<std::uint32_t> vals_;
    // Views into the source (or into static text) keyed to the leaf entry that
    // already stands for them, so a repeated name or number reuses its entry.
    std::unordered_map<std::string_view, std::uint32_t> name_leaf_;
    std::unordered_map<std::string_view, std::uint32_t> number_leaf_;
};

bool Parser::symbol(std::string_view name) {
    if (auto it = name_leaf_.find(name); it != name_leaf_.end()) {
        vals_.push_back(it->second);
        return true;
    }
    const auto index = static_cast<std::uint32_t>(out_.names.size());
    if (!emit({.index = index, .leaf = static_cast<std::uint8_t>(Leaf::symbol)})) return false;
    out_.names.emplace_back(name);
    name_leaf_.emplace(name, last());
    vals_.push_back(last());
    return true;
}

bool Parser::number(std::string_view text) {
    if (auto it = number_leaf_.find(text); it != number_leaf_.end()) {
        vals_.push_back(it->second);
        return true;
    }
    const auto index = static_cast<std::uint32_t>(out_.literals.size());
    if (!emit({.index = index, .leaf = static_cast<std::uint8_t>(Leaf::number)})) return false;
    out_.literals.emplace_back(text);
    number_leaf_.emplace(text, last());
    vals_.push_back(last());
    return true;
}

// The entries of a derived operator spell it with operations as the
// expression layer builds it; the last one names the operator and its operands.
bool Parser::derived(Derived d, std::uint32_t left, std::uint32_t right) {
    ParsedNode& n = out_.nodes.back();
    n.derived = static_cast<std::uint8_t>(d);
    n.left = left;
    n.right = right;
    return true;
}

bool Parser::build_binary(Tok t, std::uint32_t a, std::uint32_t b) {
    switch (t) {
        case Tok::plus: return op2(Op::add, a, b);
        case Tok::minus: return op1(Op::neg, b) && op2(Op::add, a, last()) && derived(Derived::sub, a, b);
        case Tok::star: return op2(Op::mul, a, b);
        case Tok::slash: return op2(Op::div, a, b);
        case Tok::power: return op2(Op::pow, a, b);
        case Tok::lt: return op2(Op::lt, a, b);
        case Tok::le: return op2(Op::le, a, b);
        case Tok::gt: return op2(Op::lt, b, a) && derived(Derived::gt, a, b);
        case Tok::ge: return op2(Op::le, b, a) && derived(Derived::ge, a, b);
        case Tok::eq: case Tok::ne: {
            if (!op2(Op::le, a, b)) return false;
            const auto ab = last();
            if (!op2(Op::le, b, a) || !op2(Op::mul, ab, last()) || !derived(Derived::eq, a, b)) return false;
            if (t == Tok::eq) return true;
            const auto eq = last();
            if (!op1(Op::neg, eq)) return false;
            const auto negated = last();
            if (!number("1")) return false;
            const auto one = vals_.back();
            vals_.pop_back();
            return op2(Op::add, one, negated) && derived(Derived::ne, a, b);
        }
        default: return false;
    }
}

// Pops one unary or binary operator and appends its entries; the result
// replaces its operands on the value stack.
bool Parser::reduce_top() {
    const Frame f = ops_.back();
    ops_.pop_back();
    if (f.kind == Frame::negate) {
        if (vals_.empty()) return false;
        if (!op1(Op::neg, vals_.back())) return false;
        vals_.back() = last();
        return true;
    }
    if (vals_.size() < 2) return false;
    const auto b = vals_.back();
    vals_.pop_back();
    const auto a = vals_.back();
    vals_.pop_back();
    if (!build_binary(f.tok, a, b)) return false;
    vals_.push_back(last());
    return true;
}

// Reduces what binds tighter than an incoming operator of strength `incoming`
// (0 reduces down to the nearest bracket). ** is right-associative, every other
// level left-associative; comparisons do not chain at all.
bool Parser::reduce_while(int incoming) {
    while (!ops_.empty()) {
        const Frame& top = ops_.back();
        if (top.kind == Frame::paren || top.kind == Frame::call) break;
        const int prec = top.kind == Frame::negate ? p_unary : binary_prec(top.tok);
        if (prec < incoming || (prec == incoming && incoming == p_pow)) break;
        if (prec == p_cmp && incoming == p_cmp) return false;  // a < b < c
        if (!reduce_top()) return false;
    }
    return true;
}

std::optional<errc> Parser::finish_call(const Frame& f) {
    if (f.argc != arity(f.fn)) return errc::wrong_argument_count;
    if (vals_.size() < f.argc) return errc::bad_syntax;
    const auto base = vals_.size() - f.argc;
    ParsedNode n{.op = static_cast<std::uint8_t>(f.fn), .a = vals_[base]};
    if (f.argc > 1) n.b = vals_[base + 1];
    if (f.argc > 2) n.c = vals_[base + 2];
    if (!emit(n)) return errc::bad_syntax;
    vals_.resize(base);
    vals_.push_back(last());
    return std::nullopt;
}

std::expected<Parsed, ParseFailure> Parser::run() {
    bool want_operand = true;
    for (;;) {
        const Token t = lex_.next();
        at_ = t.kind == Tok::end ? src_.size() : static_cast<std::size_t>(t.text.data() - src_.data());
        length_ = t.text.size();
        if (want_operand) {
            switch (t.kind) {
                case Tok::number: {
                    const auto text = detail::literal_text(t.text);
                    if (!text) return fail(errc::bad_syntax, "a number a double can hold");
                    if (!number(*text)) return bad(true);
                    want_operand = false;
                    break;
                }
                case Tok::name:
                    if (lex_.at_open_paren()) {
                        const auto fn = function_named(t.text);
                        if (!fn) return fail(errc::unknown_function, "a function: " + function_names());
                        lex_.skip_open_paren();
                        ops_.push_back({.kind = Frame::call, .fn = *fn});
                    } else {
                        if (!symbol(t.text)) return bad(true);
                        want_operand = false;
                    }
                    break;
                case Tok::minus: ops_.push_back({.kind = Frame::negate}); break;
                case Tok::plus: break;  // unary plus builds nothing
                case Tok::lparen: ops_.push_back({.kind = Frame::paren}); break;
                case Tok::rparen: {
                    // Only a call can close here: f() has no argument, f(x,) a
                    // trailing comma after its last one, as Python allows.
                    if (ops_.empty() || ops_.back().kind != Frame::call) return bad(true);
                    const Frame f = ops_.back();
                    ops_.pop_back();
                    if (const auto e = finish_call(f))
                        return *e == errc::wrong_argument_count ? wrong_count(f) : bad(true);
                    want_operand = false;
                    break;
                }
                default: return bad(true);
            }
            continue;
        }
        switch (t.kind) {
            case Tok::plus: case Tok::minus: case Tok::star: case Tok::slash: case Tok::power:
            case Tok::lt: case Tok::le: case Tok::gt: case Tok::ge: case Tok::eq: case Tok::ne:
                if (!reduce_while(binary_prec(t.kind)))
                    return binary_prec(t.kind) == p_cmp
                               ? fail(errc::bad_syntax, "an operator other than a second comparison "
                                                        "(they do not chain: write (a < b) < c)")
                               : bad(false);
                ops_.push_back({.kind = Frame::binary, .tok = t.kind});
                want_operand = true;
                break;
            case Tok::comma: {
                if (!reduce_while(0)) return bad(false);
                if (ops_.empty() || ops_.back().kind != Frame::call)
                    return fail(errc::bad_syntax, "an operator, ')' or the end of the text (a ',' separates "
                                                  "the arguments of a call)");
                // A comma right after the last argument may still be a trailing
                // one, so only a count already past the arity refuses here.
                Frame& f = ops_.back();
                if (++f.argc > arity(f.fn)) return wrong_count(f);
                want_operand = true;
                break;
            }
            case Tok::rparen: {
                if (!reduce_while(0)) return bad(false);
                if (ops_.empty()) return fail(errc::bad_syntax, "an operator or the end of the text (this ')' "
                                                                "closes no '(')");
                const Frame f = ops_.back();
                ops_.pop_back();
                if (f.kind == Frame::call) {
                    Frame done = f;
                    ++done.argc;
                    if (const auto e = finish_call(done))
                        return *e == errc::wrong_argument_count ? wrong_count(done) : bad(false);
                } else if (f.kind != Frame::paren) {
                    return bad(false);
                }
                break;
            }
            case Tok::end: {
                if (!reduce_while(0)) return bad(false);
                if (!ops_.empty() || vals_.size() != 1)
                    return fail(errc::bad_syntax, "')' to close the '(' opened before");
                out_.root = vals_.back();
                return std::move(out_);
            }
            default: return bad(false);  // two operands in a row, or a stray byte
        }
    }
}

}  // namespace

std::expected<Parsed, ParseFailure> parse_located(std::string_view source) {
    try {
        return Parser(source).run();
    } catch (const std::exception&) {
        // A text too large to hold its own parse is not one this grammar takes.
        return std::unexpected(ParseFailure{.code = errc::bad_syntax, .offset = 0, .length = 0,
                                            .expected = "a text small enough to parse in memory"});
    }
}

std::expected<Parsed, errc> parse(std::string_view source) {
    auto parsed = parse_located(source);
    if (!parsed) return std::unexpected(parsed.error().code);
    return std::move(*parsed);
}

}  // namespace kiv::rt::text
