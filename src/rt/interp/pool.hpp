#pragma once
// The process's one pool of sweep threads: created on first need, grown to
// the largest count asked for, but never past the CPUs the process may use,
// and never torn down (a thread created per call would cost more than a
// medium batch takes). A batch wakes only the helpers it uses.
#include <cstdint>
#include <functional>

namespace kiv::rt::detail {

// The CPUs this process may run on (its affinity mask), at least 1.
unsigned usable_cpus() noexcept;

// The threads a batch that asks for `asked` (0: as many as there are CPUs)
// runs on: never more than the CPUs this process may use, where more threads
// would only take turns on them.
unsigned pool_threads(std::uint32_t asked) noexcept;

// Whether the calling thread is one of the pool's: a sweep there never splits again.
bool on_pool_thread() noexcept;

// Runs part(0) ... part(parts - 1), each once, on up to `threads` threads of
// which the caller is one (as pool_threads allows, and as many as could be
// created), and returns when all have run; the first exception a part throws
// is rethrown here. Returns false, having run nothing, when the pool is busy
// with another caller's batch (that caller then runs alone).
bool run_parts(unsigned threads, std::uint64_t parts, const std::function<void(std::uint64_t)>& part);

}  // namespace kiv::rt::detail
