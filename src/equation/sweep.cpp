// The sweep runner: the only way results are computed.
#include "equation/equation.hpp"
#include "py/gil.hpp"
#include "kiv/refuse.hpp"
#include "rt/cache/cache_path.hpp"
#include "rt/interp/interpret.hpp"

namespace kiv::py {

void PyEquation::sweep(rt::Want kind, const double* const* columns, std::size_t count, std::uint64_t n,
                       const rt::detail::Outputs& outputs) {
    // Held by value for the whole run: once the GIL is let go another thread may change the kind's
    // current program, while g and entry still need this one.
    const rt::detail::CompiledPtr holder = acquire(kind, n);
    const rt::Graph<double>& g = *holder->graph;
    if (count != g.input_count()) refuse(errc::wrong_column_count);
    // A kernel gets bare pointers and no counts, so they must match here: block sizes {1, 3, 0}
    // take one column, three and none.
    for (int b = 0; b < 3; ++b)
        if (outputs.block[b].size() != g.block_sizes[b]) refuse(errc::wrong_column_count);

    const jit::EntryPoint entry = holder->entry();
    auto run = [&] {
        if (entry)
            entry(columns, outputs.block[0].data(), outputs.block[1].data(), outputs.block[2].data(), n);
        else
            rt::detail::interpret(g, columns, outputs, n);
    };

    // Several points, or an equation without a cache, go on to run below.
    if (n == 1 && cache) {
        auto& slot = (*cache)[static_cast<std::size_t>(kind)];
        without_gil([&] {
            rt::detail::cached_sweep(slot, indexes[static_cast<std::size_t>(kind)], *holder, columns, outputs);
        });
        return;
    }
    without_gil(run);
}

}  // namespace kiv::py
