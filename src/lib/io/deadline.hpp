#pragma once
// Reads and writes on a socket that give up at a deadline: a peer that stops
// talking, or stops reading, costs a bounded time.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kiv::io {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

enum class Moved { all, closed, late };

namespace detail {

// Waits until `fd` is ready for `events`; `late` once the deadline passed.
inline Moved ready(int fd, short events, Deadline deadline) noexcept {
    for (;;) {
        int wait = -1;
        if (deadline != kNoDeadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return Moved::late;
            wait = static_cast<int>(std::min<std::int64_t>(left, INT_MAX));
        }
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, wait);
        if (n > 0) return Moved::all;  // ready, or closed: the next call says which
        if (n < 0 && errno != EINTR) return Moved::closed;
    }
}

}  // namespace detail

// Reads exactly `size` bytes: `closed` at end of file or an error first.
inline Moved read_exactly(int fd, void* data, std::size_t size, Deadline deadline) noexcept {
    auto* at = static_cast<std::uint8_t*>(data);
    while (size > 0) {
        if (const Moved m = detail::ready(fd, POLLIN, deadline); m != Moved::all) return m;
        const ssize_t n = ::read(fd, at, size);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return Moved::closed;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return Moved::all;
}

// Sends all of `data` on a socket, never raising SIGPIPE.
inline Moved send_all(int fd, const void* data, std::size_t size, Deadline deadline) noexcept {
    const auto* at = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        if (const Moved m = detail::ready(fd, POLLOUT, deadline); m != Moved::all) return m;
        const ssize_t n = ::send(fd, at, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return Moved::closed;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return Moved::all;
}

}  // namespace kiv::io
