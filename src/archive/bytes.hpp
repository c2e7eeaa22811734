#pragma once
// Little-endian byte writing and bounds-checked reading for the graph file
// payload. The reader trusts nothing: every read checks what remains, every
// count is bounded by the bytes left before anything is allocated, and the
// first failure makes the reader empty, so later reads fail too.
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kiv::archive::detail {

class Writer {
public:
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

    template <class T>
        requires std::is_unsigned_v<T>
    void uint(T v) {
        for (std::size_t i = 0; i < sizeof(T); ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u32(std::uint32_t v) { uint(v); }
    void u64(std::uint64_t v) { uint(v); }
    void f64(double v) { uint(std::bit_cast<std::uint64_t>(v)); }
    void boolean(bool v) { out_.push_back(v ? 1 : 0); }

    // An int8 length, then the bytes.
    void bytes(std::span<const std::uint8_t> b) {
        u64(b.size());
        out_.insert(out_.end(), b.begin(), b.end());
    }
    void string(std::string_view s) {
        bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
    }

    // An int8 count, then the items.
    template <class T>
        requires std::is_unsigned_v<T>
    void vec(const std::vector<T>& v) {
        u64(v.size());
        for (T x : v) uint(x);
    }

private:
    std::vector<std::uint8_t>& out_;
};

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

    bool ok() const noexcept { return ok_; }
    explicit operator bool() const noexcept { return ok_; }
    std::size_t remaining() const noexcept { return in_.size() - pos_; }

    // Refuse the input: nothing more can be read.
    void fail() noexcept {
        ok_ = false;
        pos_ = in_.size();
    }

    template <class T>
        requires std::is_unsigned_v<T>
    T uint() noexcept {
        const std::uint8_t* p = take(sizeof(T));
        if (!p) return 0;
        T v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
        return v;
    }
    std::uint8_t u8() noexcept { return uint<std::uint8_t>(); }
    std::uint32_t u32() noexcept { return uint<std::uint32_t>(); }
    std::uint64_t u64() noexcept { return uint<std::uint64_t>(); }
    double f64() noexcept { return std::bit_cast<double>(uint<std::uint64_t>()); }
    bool boolean() noexcept { return u8() != 0; }

    // An int8 count of items that each take at least item_size bytes: refused
    // when the remaining bytes cannot hold that many, so callers may reserve it.
    std::size_t count(std::size_t item_size) noexcept {
        std::uint64_t c = u64();
        if (c > remaining() / item_size) {
            fail();
            return 0;
        }
        return static_cast<std::size_t>(c);
    }

    // A string as a view of the input: nothing is allocated.
    std::string_view text() noexcept {
        std::size_t n = count(1);
        const std::uint8_t* p = take(n);
        return p ? std::string_view(reinterpret_cast<const char*>(p), n) : std::string_view();
    }
    std::string string() { return std::string(text()); }
    std::vector<std::uint8_t> blob() {
        std::size_t n = count(1);
        const std::uint8_t* p = take(n);
        return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>();
    }

    template <class T>
        requires std::is_unsigned_v<T>
    std::vector<T> vec() {
        std::size_t n = count(sizeof(T));
        std::vector<T> v;
        v.reserve(n);
        for (std::size_t i = 0; i < n; ++i) v.push_back(uint<T>());
        return v;
    }

private:
    // n bytes, or null (and the reader failed) when fewer remain.
    const std::uint8_t* take(std::size_t n) noexcept {
        if (!ok_ || n > remaining()) {
            fail();
            return nullptr;
        }
        const std::uint8_t* p = in_.data() + pos_;
        pos_ += n;
        return p;
    }

    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace kiv::archive::detail
