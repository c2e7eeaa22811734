#pragma once
// File descriptors for the companion library: an owning handle and the loops
// that read, write and sync through interrupted and partial calls.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <unistd.h>

namespace kiv::io {

// Owns a descriptor (or none, -1) and closes it when it goes.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }

    int get() const noexcept { return fd_; }
    // Gives the descriptor up without closing it.
    int release() noexcept {
        const int f = fd_;
        fd_ = -1;
        return f;
    }
    // Takes fd, closing the one held before.
    void reset(int fd) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now, reporting the error a deferred write may surface only here.
    bool close() noexcept {
        const int f = fd_;
        fd_ = -1;
        return ::close(f) == 0;
    }

private:
    int fd_ = -1;
};

namespace detail {

// Calls io(fd, at, left) until size bytes have moved. False on an error, and
// on a call that moves no bytes, which would otherwise be retried forever.
template <class Io, class Byte>
bool move_all(Io io, int fd, Byte* at, std::size_t size) noexcept {
    while (size > 0) {
        const ssize_t n = io(fd, at, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace detail

inline bool write_all(int fd, const void* data, std::size_t size) noexcept {
    return detail::move_all(::write, fd, static_cast<const std::uint8_t*>(data), size);
}

inline bool write_all(int fd, std::string_view text) noexcept { return write_all(fd, text.data(), text.size()); }

// Reads exactly size bytes; false at end of file first, or on an error.
inline bool read_exactly(int fd, void* data, std::size_t size) noexcept {
    return detail::move_all(::read, fd, static_cast<std::uint8_t*>(data), size);
}

inline bool sync(int fd) noexcept {
    while (::fsync(fd) != 0)
        if (errno != EINTR) return false;
    return true;
}

}  // namespace kiv::io
