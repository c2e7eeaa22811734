#pragma once
// A vector of plain records that grows by doubling without copying them. Its
// storage comes from malloc and grows with realloc, which for a large block
// (glibc maps those on their own) remaps the pages to a new address instead of
// copying them. A std::vector that doubles holds the old and the new storage at
// once, so the arena's growth past a few hundred million bytes would briefly
// need half as much memory again as it holds.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

namespace kiv::rt {

template <class T>
class RemapVector {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "moved by realloc: plain records only");

public:
    using value_type = T;
    using size_type = std::size_t;
    using iterator = T*;
    using const_iterator = const T*;

    RemapVector() = default;
    explicit RemapVector(std::span<const T> items) { assign(items); }
    RemapVector(std::initializer_list<T> items) { assign({items.begin(), items.size()}); }
    RemapVector(const RemapVector& o) { assign(o); }
    RemapVector(RemapVector&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
    RemapVector& operator=(const RemapVector& o) {
        if (this != &o) assign(o);
        return *this;
    }
    RemapVector& operator=(RemapVector&& o) noexcept {
        if (this != &o) {
            std::free(data_);
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
            cap_ = std::exchange(o.cap_, 0);
        }
        return *this;
    }
    ~RemapVector() { std::free(data_); }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::size_t capacity() const noexcept { return cap_; }
    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + size_; }
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    const T& operator[](std::size_t i) const noexcept { return data_[i]; }
    T& back() noexcept { return data_[size_ - 1]; }
    const T& back() const noexcept { return data_[size_ - 1]; }
    operator std::span<const T>() const noexcept { return {data_, size_}; }

    void reserve(std::size_t n) {
        if (n > cap_) grow_to(n);
    }
    void push_back(const T& item) {
        if (size_ == cap_) grow_to(std::max<std::size_t>(2 * cap_, 16));
        data_[size_++] = item;
    }
    // Grows or shrinks to n items; new ones are copies of fill.
    void resize(std::size_t n, const T& fill = T{}) {
        reserve(n);
        std::fill(data_ + std::min(size_, n), data_ + n, fill);
        size_ = n;
    }
    void assign(std::span<const T> items) {
        size_ = 0;
        reserve(items.size());
        if (!items.empty()) std::memcpy(static_cast<void*>(data_), items.data(), items.size() * sizeof(T));
        size_ = items.size();
    }

    friend bool operator==(const RemapVector& x, const RemapVector& y) {
        return std::equal(x.begin(), x.end(), y.begin(), y.end());
    }

private:
    void grow_to(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
        void* p = std::realloc(data_, n * sizeof(T));
        if (!p) throw std::bad_alloc();
        data_ = static_cast<T*>(p);
        cap_ = n;
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t cap_ = 0;
};

}  // namespace kiv::rt
