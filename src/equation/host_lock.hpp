#pragma once
// The lock of the process that embeds the engine (for the Python module, the
// interpreter's global lock). The engine never names it: the embedding
// installs how to let go of it, and the engine lets go of it while a sweep
// runs, while the last-value cache computes and while it waits for a kernel.
// With nothing installed the work just runs.
#include <type_traits>

namespace kiv::rt {

class HostLock {
public:
    // Runs work(context) with the lock released and takes the lock back
    // afterwards, also when work throws (the exception then propagates).
    virtual void released(void (*work)(void*), void* context) const = 0;
    // Between the slices of a long wait, with the lock held: throws when the
    // host wants the wait abandoned (an interrupt).
    virtual void check_interrupts() const = 0;

protected:
    ~HostLock() = default;
};

// Installed once at start-up; the object lives until the process exits.
void install_host_lock(const HostLock* lock) noexcept;
const HostLock* host_lock() noexcept;

template <class Work>
void without_host_lock(Work&& work) {
    const HostLock* lock = host_lock();
    if (!lock) {
        work();
        return;
    }
    using W = std::remove_reference_t<Work>;
    lock->released([](void* w) { (*static_cast<W*>(w))(); }, &work);
}

inline void check_host_interrupts() {
    if (const HostLock* lock = host_lock()) lock->check_interrupts();
}

}  // namespace kiv::rt
