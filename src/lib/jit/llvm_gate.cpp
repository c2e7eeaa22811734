#include "llvm_gate.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace kiv::jit::detail {

namespace {

struct Gate {
    std::mutex mutex;
    bool closed = false;
    std::atomic<std::thread::id> holder{};  // who is inside, so exit() from within LLVM cannot wait on itself
};

// Never destroyed: threads may still pass it while the process exits.
Gate& gate() {
    static Gate* g = new Gate;
    return *g;
}

void close_gate() {
    Gate& g = gate();
    if (g.holder.load() == std::this_thread::get_id()) {
        g.closed = true;  // LLVM itself gave up and called exit()
        return;
    }
    std::lock_guard lock(g.mutex);
    g.closed = true;
}

}  // namespace

LlvmSection::LlvmSection() {
    Gate& g = gate();
    g.mutex.lock();
    open_ = !g.closed;
    if (open_)
        g.holder.store(std::this_thread::get_id());
    else
        g.mutex.unlock();
}

LlvmSection::~LlvmSection() {
    if (!open_) return;
    gate().holder.store(std::thread::id{});
    gate().mutex.unlock();
}

void close_llvm_gate_at_exit() {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(close_gate); });
}

void hold_llvm_gate() noexcept { gate().mutex.lock(); }
void release_llvm_gate() noexcept { gate().mutex.unlock(); }

}  // namespace kiv::jit::detail
