/*
 * Publishes one process-wide pointer: the release store pairs with the acquire load, so readers
 * see a constructed object.
 */
#include "equation/host_lock.hpp"

#include <atomic>

namespace kiv::rt {

namespace {
std::atomic<const HostLock*> installed{nullptr};
}  // namespace

void install_host_lock(const HostLock* lock) noexcept { installed.store(lock, std::memory_order_release); }

const HostLock* host_lock() noexcept { return installed.load(std::memory_order_acquire); }

}  // namespace kiv::rt
