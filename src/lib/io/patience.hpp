#pragma once
// Reads and writes on a socket that give up on a peer making no progress: a
// peer may take as long as it likes while bytes move or while it is busy (as
// its caller tells: for a process, that it uses processor time), but a peer
// that does neither for the time allowed (it waits for nothing, or is
// stopped) costs that time and no more.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kiv::io {

using Clock = std::chrono::steady_clock;

class Patience {
public:
    // `bound`: how long the peer may make no progress; max(): for ever.
    // `busy`, asked now and then while nothing moves: whether the peer worked
    // since it was last asked.
    explicit Patience(Clock::duration bound, std::function<bool()> busy = {})
        : bound_(bound), busy_(std::move(busy)), last_(Clock::now()) {}

    // How long to wait for the peer now, in milliseconds: -1 for ever.
    int wait_ms() const noexcept {
        if (bound_ == Clock::duration::max()) return -1;
        const auto left = bound_ - (Clock::now() - last_);
        const auto wait = std::min<Clock::duration>(left, busy_ ? kAsk : left);
        return static_cast<int>(std::clamp<std::int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(wait).count(), 0, INT_MAX));
    }
    void moved() noexcept { last_ = Clock::now(); }
    // After a wait in which nothing moved: whether the peer ran out of time.
    bool out_of_time() {
        if (busy_ && busy_()) moved();
        ran_out_ = Clock::now() - last_ >= bound_;
        return ran_out_;
    }
    bool ran_out() const noexcept { return ran_out_; }

private:
    static constexpr Clock::duration kAsk = std::chrono::seconds(1);
    Clock::duration bound_;
    std::function<bool()> busy_;
    Clock::time_point last_;
    bool ran_out_ = false;
};

enum class Moved { all, closed, late };

namespace detail {

// Waits until `fd` is ready for `events`; `late` once the peer ran out of time.
inline Moved ready(int fd, short events, Patience* patience) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, patience != nullptr ? patience->wait_ms() : -1);
        if (n > 0) return Moved::all;  // ready, or closed: the next call says which
        if (n < 0 && errno != EINTR) return Moved::closed;
        if (n == 0 && patience->out_of_time()) return Moved::late;
    }
}

template <class Io, class Byte>
Moved move_all(Io io, int fd, short events, Byte* at, std::size_t size, Patience* patience) {
    while (size > 0) {
        if (const Moved m = ready(fd, events, patience); m != Moved::all) return m;
        const ssize_t n = io(fd, at, size);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return Moved::closed;
        if (patience != nullptr) patience->moved();
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return Moved::all;
}

}  // namespace detail

// Reads exactly `size` bytes: `closed` at end of file or an error first.
// Without patience, waits as long as it takes.
inline Moved read_exactly(int fd, void* data, std::size_t size, Patience* patience) {
    return detail::move_all(::read, fd, POLLIN, static_cast<std::uint8_t*>(data), size, patience);
}

// Sends all of `data` on a socket, never raising SIGPIPE.
inline Moved send_all(int fd, const void* data, std::size_t size, Patience* patience) {
    auto send = [](int s, const std::uint8_t* at, std::size_t n) {
        return ::send(s, at, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    };
    return detail::move_all(send, fd, POLLOUT, static_cast<const std::uint8_t*>(data), size, patience);
}

}  // namespace kiv::io
