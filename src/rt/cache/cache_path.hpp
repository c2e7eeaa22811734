#pragma once
#include "equation/compiled.hpp"
#include "rt/cache/caching.hpp"
#include "rt/interp/interpret.hpp"

namespace kiv::rt::detail {

// One-point request through the last-value cache. Runs entirely without the
// interpreter lock (the caller releases it), and never holds a slot lock while
// waiting for anything but another slot holder that needs no lock of ours, so
// the cache and the interpreter lock can never deadlock.
void cached_sweep(LastValue<double>& slot, DependencyIndex& index, const Compiled<double>& holder,
                  const double* const* columns, const Outputs& outputs);

}  // namespace kiv::rt::detail
