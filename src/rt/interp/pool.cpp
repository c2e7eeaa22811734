#include "rt/interp/pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kiv::rt::detail {

namespace {

thread_local bool pool_thread = false;

class Pool {
public:
    bool run(unsigned threads, std::uint64_t parts, const std::function<void(std::uint64_t)>& part) {
        std::unique_lock batch(batch_, std::try_to_lock);
        if (!batch.owns_lock()) return false;
        const unsigned helpers = grow(threads - 1);
        {
            std::lock_guard lock(mutex_);
            part_ = &part;
            parts_ = parts;
            next_.store(0, std::memory_order_relaxed);
            error_ = nullptr;
            active_ = helpers;
            for (unsigned h = 0; h < helpers; ++h) helpers_[h]->go = true;
        }
        for (unsigned h = 0; h < helpers; ++h) helpers_[h]->wake.notify_one();
        work();
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return active_ == 0; });
        part_ = nullptr;
        if (error_) std::rethrow_exception(error_);
        return true;
    }

private:
    // One thread of the pool, woken for the batches that use it.
    struct Helper {
        std::condition_variable wake;
        bool go = false;  // a batch wants it; under mutex_
    };

    // With batch_ held: at least `wanted` helpers if they can be made, and
    // how many there are. A thread that cannot be created (no memory for its
    // stack, a limit on processes) leaves the batch to those that exist.
    unsigned grow(unsigned wanted) {
        while (helpers_.size() < wanted) {
            auto helper = std::make_unique<Helper>();
            try {
                std::thread([this, h = helper.get()] { serve(*h); }).detach();
            } catch (const std::exception&) {
                break;
            }
            helpers_.push_back(std::move(helper));
        }
        return std::min<unsigned>(wanted, static_cast<unsigned>(helpers_.size()));
    }

    void serve(Helper& h) {
        pool_thread = true;
        pthread_setname_np(pthread_self(), "kiv-sweep");
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                h.wake.wait(lock, [&] { return h.go; });
                h.go = false;
            }
            work();
            std::lock_guard lock(mutex_);
            if (--active_ == 0) done_.notify_one();
        }
    }

    // Takes parts until none is left; a failed part stops no other.
    void work() {
        for (;;) {
            const std::uint64_t p = next_.fetch_add(1, std::memory_order_relaxed);
            if (p >= parts_) return;
            try {
                (*part_)(p);
            } catch (...) {
                std::lock_guard lock(mutex_);
                if (!error_) error_ = std::current_exception();
            }
        }
    }

    std::mutex batch_;  // one batch at a time; helpers_ is the batch's to change
    std::vector<std::unique_ptr<Helper>> helpers_;
    std::mutex mutex_;
    std::condition_variable done_;
    unsigned active_ = 0;  // helpers of this batch still working
    const std::function<void(std::uint64_t)>* part_ = nullptr;
    std::uint64_t parts_ = 0;
    std::atomic<std::uint64_t> next_{0};
    std::exception_ptr error_;
};

// Never freed: its threads may outlive every static at exit. A child of fork
// has none of its parent's threads, so it starts a pool of its own (the
// parent's is abandoned there, its locks possibly held by threads that do not
// exist in the child).
std::atomic<Pool*> pool{nullptr};

void forget_pool_in_child() { pool.store(nullptr, std::memory_order_relaxed); }

Pool& the_pool() {
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, forget_pool_in_child);
        return true;
    }();
    (void)registered;
    Pool* p = pool.load(std::memory_order_acquire);
    if (p) return *p;
    auto* made = new Pool;
    if (pool.compare_exchange_strong(p, made, std::memory_order_acq_rel)) return *made;
    delete made;
    return *p;
}

}  // namespace

unsigned usable_cpus() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    return 1;
}

unsigned pool_threads(std::uint32_t asked) noexcept {
    const unsigned cpus = usable_cpus();
    return asked == 0 ? cpus : std::min<unsigned>(asked, cpus);
}

bool on_pool_thread() noexcept { return pool_thread; }

bool run_parts(unsigned threads, std::uint64_t parts, const std::function<void(std::uint64_t)>& part) {
    threads = pool_threads(threads);
    if (threads <= 1 || parts <= 1) {
        for (std::uint64_t p = 0; p < parts; ++p) part(p);
        return true;
    }
    return the_pool().run(threads, parts, part);
}

}  // namespace kiv::rt::detail
