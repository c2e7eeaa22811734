#include "rt/interp/sweep.hpp"

#include <algorithm>
#include <bit>
#include <numeric>
#include <vector>

#include "kiv/refuse.hpp"
#include "rt/interp/pool.hpp"
#include "rt/interp/schedule.hpp"

namespace kiv::rt::detail {

namespace {

// The interpreter's short block of points (a wide one is four of them);
// kernels without a stated width run 2, 4 or 8 lanes, which divide it.
constexpr std::uint64_t kBlock = 8;

// Whether a caller reads only the last block that has outputs, of several.
bool reads_last_block_only(const Graph<double>& g, unsigned read) {
    const unsigned present = blocks_with_outputs(g);
    const unsigned last = present == 0 ? 0 : 1u << std::bit_width(present) >> 1;
    return present != last && (read & present) == last;
}

void run_whole(const Compiled<double>& holder, const double* const* columns, const Outputs& outputs,
               std::uint64_t n) {
    if (jit::EntryPoint entry = holder.entry()) {
        // A kernel has an entry point for a caller who reads only the last
        // block, which leaves out the steps only the others need.
        if (const jit::EntryPoint last = holder.kernel->last_block_entry();
            last && reads_last_block_only(*holder.graph, outputs.read))
            entry = last;
        entry(columns, outputs.block[0].data(), outputs.block[1].data(), outputs.block[2].data(), n);
    } else {
        interpret(holder, columns, outputs, n);
    }
}

unsigned threads_for(Split split, std::uint64_t n) {
    if (n < kSplitPoints || on_pool_thread()) return 1;
    return pool_threads(split.threads);
}

}  // namespace

void check_columns(const Graph<double>& g, std::size_t inputs, const Outputs& outputs) {
    if (inputs != g.input_count()) py::refuse(errc::wrong_column_count);
    for (int b = 0; b < 3; ++b)
        if (outputs.block[b].size() != g.block_sizes[b]) py::refuse(errc::wrong_column_count);
}

void split_points(std::uint64_t n, Split split, const std::function<void(std::uint64_t, std::uint64_t)>& part) {
    const unsigned threads = threads_for(split, n);
    if (threads <= 1) return part(0, n);
    // Parts of a whole number of grains; a few per thread, so that a thread
    // slowed by others on the machine does not hold up the batch.
    const std::uint64_t grain = std::lcm<std::uint64_t>(kBlock, split.lanes ? split.lanes : 1);
    const std::uint64_t grains = (n + grain - 1) / grain;
    const std::uint64_t parts = std::min<std::uint64_t>(grains, std::uint64_t{threads} * 4);
    const std::uint64_t per_part = (grains + parts - 1) / parts * grain;
    const bool ran = run_parts(threads, parts, [&](std::uint64_t p) {
        const std::uint64_t begin = p * per_part;
        if (begin < n) part(begin, std::min(n, begin + per_part));
    });
    if (!ran) part(0, n);
}

void run_program(const Compiled<double>& holder, const double* const* columns, const Outputs& outputs,
                 std::uint64_t n, Split split) {
    if (threads_for(split, n) <= 1) return run_whole(holder, columns, outputs, n);
    // A schedule made on first use is made here, not in a part on the pool.
    if (!holder.entry()) holder.schedule(outputs.read);
    const std::size_t inputs = holder.graph->input_count();
    std::size_t width = inputs;
    for (const auto& b : outputs.block) width += b.size();
    split_points(n, split, [&](std::uint64_t begin, std::uint64_t end) {
        if (begin == 0 && end == n) return run_whole(holder, columns, outputs, n);
        // This part's columns: the batch's, moved on by its first point.
        std::vector<double*> moved(width);
        for (std::size_t k = 0; k < inputs; ++k) moved[k] = const_cast<double*>(columns[k]) + begin;
        Outputs out;
        out.read = outputs.read;
        std::size_t at = inputs;
        for (int b = 0; b < 3; ++b) {
            for (std::size_t k = 0; k < outputs.block[b].size(); ++k) moved[at + k] = outputs.block[b][k] + begin;
            out.block[b] = std::span<double* const>(moved.data() + at, outputs.block[b].size());
            at += outputs.block[b].size();
        }
        run_whole(holder, moved.data(), out, end - begin);
    });
}

}  // namespace kiv::rt::detail
