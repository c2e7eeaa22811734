#include "rt/interp/sweep.hpp"

#include "kiv/refuse.hpp"

namespace kiv::rt::detail {

void check_columns(const Graph<double>& g, std::size_t inputs, const Outputs& outputs) {
    if (inputs != g.input_count()) py::refuse(errc::wrong_column_count);
    for (int b = 0; b < 3; ++b)
        if (outputs.block[b].size() != g.block_sizes[b]) py::refuse(errc::wrong_column_count);
}

void run_program(const Compiled<double>& holder, const double* const* columns, const Outputs& outputs,
                 std::uint64_t n) {
    if (const jit::EntryPoint entry = holder.entry())
        entry(columns, outputs.block[0].data(), outputs.block[1].data(), outputs.block[2].data(), n);
    else
        interpret(*holder.graph, columns, outputs, n);
}

}  // namespace kiv::rt::detail
