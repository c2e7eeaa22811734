#pragma once
#include "rt/cache/caching.hpp"
#include "rt/interp/interpret.hpp"
#include "rt/interp/program.hpp"

namespace kiv::rt::detail {

// One-point request through the last-value cache. Runs entirely without the
// caller's lock (the caller releases it), and never holds a slot lock while
// waiting for anything but another slot holder that needs no lock of ours, so
// the cache and the host's lock can never deadlock.
void cached_sweep(LastValue<double>& slot, DependencyIndex& index, const Compiled<double>& holder,
                  const double* const* columns, const Outputs& outputs);

}  // namespace kiv::rt::detail
