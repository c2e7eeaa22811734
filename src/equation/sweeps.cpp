/*
 * Chooses separately, for each sweep, the cached or the plain route and whether the host's lock is
 * kept.
 */
#include "equation/sweeps.hpp"

#include <algorithm>

#include "rt/cache/cache_path.hpp"

namespace kiv::rt {

void Sweeps::sweep(Want kind, const detail::CompiledPtr& holder, const double* const* columns, std::size_t count,
                   std::uint64_t n, const detail::Outputs& outputs, detail::Split split) {
    detail::check_columns(*holder->graph, count, outputs);
    const auto k = static_cast<std::size_t>(kind);
    // A program without steps counts as one, so its batches can still release the lock: 2047
    // points keep it, 2048 let it go.
    const std::uint64_t size = n * std::max<std::uint64_t>(holder->graph->steps.size(), 1);
    auto work = [&](const detail::Compiled<double>& h) {
        if (n == 1 && cache)
            detail::cached_sweep((*cache)[k], indexes[k], h, columns, outputs);
        else
            detail::run_program(h, columns, outputs, n, split);
    };
    if (size < kReleaseWork) return work(*holder);
    const detail::CompiledPtr kept = holder;
    without_host_lock([&] { work(*kept); });
}

}  // namespace kiv::rt
