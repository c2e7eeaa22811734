#pragma once
// The sweeps of an equation: each runs one program over its columns, without
// the host's lock when the work is large enough, and at one point through the
// last-value cache when the equation keeps one (its Caching base).
#include <cstddef>
#include <cstdint>
#include <utility>

#include "equation/host_lock.hpp"
#include "kiv/want.hpp"
#include "rt/cache/caching.hpp"
#include "rt/interp/interpret.hpp"
#include "rt/interp/program.hpp"
#include "rt/interp/sweep.hpp"

namespace kiv::rt {

// Work below this many instruction-points (instructions times points) runs
// with the host's lock held. Letting the interpreter lock go and taking it back
// costs 50 to 70 ns uncontended (measured here), and far more when another
// thread runs Python meanwhile (a one-step call with a busy thread beside it:
// 2.2 us released, 0.9 us held). The one-point interpreter takes about 5.5 ns
// an instruction of adds and multiplies (16 to 20 with sin), so at 2048 a
// release costs under 1% of an interpreted run and a few % of a kernel's, and
// the lock is held for some microseconds, far inside the interpreter's 5 ms
// switch interval.
inline constexpr std::uint64_t kReleaseWork = 2048;

// Runs work() with the host's lock let go when its size (instruction-points) pays for that.
template <class Work>
void run_sized(std::uint64_t size, Work&& work) {
    if (size < kReleaseWork)
        work();
    else
        without_host_lock(std::forward<Work>(work));
}

class Sweeps : public detail::Caching<Sweeps, double, LastValue<double>> {
public:
    explicit Sweeps(bool remember) : Caching(remember) {}

    // The sweep of kind over n points with the holder given: checks the
    // columns and runs it, split as `split` allows. The holder is kept alive
    // for the run: the slot's may be replaced while the lock is let go.
    void sweep(Want kind, const detail::CompiledPtr& holder, const double* const* columns, std::size_t count,
               std::uint64_t n, const detail::Outputs& outputs, detail::Split split);
};

}  // namespace kiv::rt
