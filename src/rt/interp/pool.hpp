#pragma once
// The process's one pool of sweep threads: created on first need, grown to
// the largest count asked for, never torn down (a thread created per call
// would cost more than a medium batch takes).
#include <cstdint>
#include <functional>

namespace kiv::rt::detail {

// The CPUs this process may run on (its affinity mask), at least 1.
unsigned usable_cpus() noexcept;

// Whether the calling thread is one of the pool's: a sweep there never splits again.
bool on_pool_thread() noexcept;

// Runs part(0) ... part(parts - 1), each once, on up to `threads` threads of
// which the caller is one, and returns when all have run; the first exception
// a part throws is rethrown here. Returns false, having run nothing, when the
// pool is busy with another caller's batch (that caller then runs alone).
bool run_parts(unsigned threads, std::uint64_t parts, const std::function<void(std::uint64_t)>& part);

}  // namespace kiv::rt::detail
