/*
 * Answers a one-point request from the last evaluation where it can. cached_sweep() copies the
 * point and tries the slot under a shared lock; on a miss it takes the exclusive lock and lets
 * fill() update the slot, and if that lock is busy it evaluates without the cache. For an
 * interpreted program fill() re-runs just the steps that changed inputs reach, which rerun() finds
 * through the DependencyIndex. The index is guarded by the slot's exclusive lock, while the
 * working buffers belong to the thread.
 */
#include "rt/cache/cache_path.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

#include <boost/container/small_vector.hpp>
#include <boost/dynamic_bitset.hpp>

#include "rt/interp/sweep.hpp"

namespace kiv::rt::detail {

namespace {

// Kept per thread so that the buffers hold their capacity between calls and need no lock.
// cached_sweep() passes point on by reference, so nothing called from there may overwrite it.
struct CacheScratch {
    std::vector<double> point;
    boost::container::small_vector<std::uint8_t, 64> changed;
    boost::dynamic_bitset<std::uint64_t> dirty;
    std::vector<std::uint64_t> worklist;
};
thread_local CacheScratch scratch;

// Compares bits, not values: a NaN input matches itself and can hit the cache, while +0 and -0
// count as different points.
bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// The flat results run through block 0, 1 and 2, column by column. fill() stores them in the same
// order, and the two must stay in step.
void copy_out(const std::vector<double>& results, const Outputs& out) {
    std::size_t o = 0;
    for (int b = 0; b < 3; ++b)
        for (double* col : out.block[b]) col[0] = results[o++];
}

// Brings the registers up to date in place. They must hold a complete evaluation of this same
// program, because steps that are not reached keep their old values.
void rerun(const GraphPtr& program, DependencyIndex& index, std::vector<double>& state,
           const double* point, const std::uint8_t* changed) {
    if (index.graph != program) index.build(program);
    const Graph<double>& g = *program;
    auto& dirty = scratch.dirty;
    auto& work = scratch.worklist;
    // Emptied before resizing, since resizing alone would keep marks from the previous call.
    dirty.clear();
    dirty.resize(index.count);
    work.clear();
    const std::size_t nin = g.input_count();
    for (std::size_t j = 0; j < nin; ++j) {
        if (!changed[j]) continue;
        for (auto r = index.reader_starts[j]; r < index.reader_starts[j + 1]; ++r) {
            const auto i = index.readers[r];
            if (!dirty.test(i)) {
                dirty.set(i);
                work.push_back(i);
            }
        }
    }
    while (!work.empty()) {
        const auto i = work.back();
        work.pop_back();
        for (auto s = index.successor_starts[i]; s < index.successor_starts[i + 1]; ++s) {
            const auto t = index.successors[s];
            if (!dirty.test(t)) {
                dirty.set(t);
                work.push_back(t);
            }
        }
    }
    // Ascending order matters: a step reads registers that earlier steps wrote, so those must be
    // refreshed first. If step 2 multiplies steps 0 and 1 and only the input of step 1 changed,
    // steps 1 and 2 run and 0 is kept.
    for (auto i = dirty.find_first(); i != dirty.npos; i = dirty.find_next(i))
        run_step(g.steps[i], point, state.data(), static_cast<std::uint32_t>(i));
}

// What a slot must hold to serve a program: its header.
struct SlotHeader {
    std::uint64_t inputs, outputs, registers;
    const GraphPtr& graph;
};

// A register count of 0 stands for a program with an entry, which keeps no registers. An
// interpreted one counts at least 1 even without steps, so the two forms of one graph never match
// each other's slot.
SlotHeader header_of(const Compiled<double>& holder) {
    const Graph<double>& g = *holder.graph;
    const std::uint64_t registers = holder.entry() ? 0 : std::max<std::uint64_t>(g.steps.size(), 1);
    return {g.input_count(), g.outputs.size(), registers, holder.graph};
}

bool matches(const LastValue<double>& slot, const SlotHeader& h) {
    return slot.inputs == h.inputs && slot.outputs == h.outputs && slot.registers == h.registers &&
           slot.graph == h.graph;
}

// The slot made over for the program of h, holding no evaluation.
void renew(LastValue<double>& slot, const SlotHeader& h) {
    slot.inputs = h.inputs;
    slot.outputs = h.outputs;
    slot.registers = h.registers;
    slot.graph = h.graph;
    slot.point.assign(h.inputs, 0.0);
    slot.results.assign(h.outputs, 0.0);
    slot.state.assign(h.registers, 0.0);
    slot.valid = false;
}

bool same_point(const LastValue<double>& slot, const std::vector<double>& point) {
    for (std::size_t j = 0; j < point.size(); ++j)
        if (!same_bits(slot.point[j], point[j])) return false;
    return true;
}

// With the slot held exclusively: the results at point into the output
// columns and the slot, from the slot when another thread stored this very
// point meanwhile, by re-running what the changed inputs reach when the
// program is interpreted, or by evaluating in full.
void fill(LastValue<double>& slot, DependencyIndex& index, const Compiled<double>& holder,
          const double* const* columns, const Outputs& outputs, const std::vector<double>& point) {
    const bool interpreted = holder.entry() == nullptr;
    // Each output is read from the register the graph names for it, then stored in the slot and
    // copied to the caller.
    auto from_state = [&] {
        const auto& registers = holder.graph->output_registers;
        for (std::size_t o = 0; o < slot.results.size(); ++o) slot.results[o] = slot.state[registers[o]];
        copy_out(slot.results, outputs);
    };
    // A valid slot already belongs to this program, because the caller renews one that does not
    // match and that clears the flag.
    if (slot.valid) {
        auto& changed = scratch.changed;
        changed.assign(point.size(), 0);
        bool any = false;
        for (std::size_t j = 0; j < point.size(); ++j)
            if (!same_bits(slot.point[j], point[j])) changed[j] = 1, any = true;
        if (!any) return copy_out(slot.results, outputs);
        if (interpreted) {
            rerun(holder.graph, index, slot.state, point.data(), changed.data());
            return from_state();
        }
    }
    if (interpreted) {
        run_scalar(*holder.graph, point.data(), slot.state.data());
        return from_state();
    }
    run_program(holder, columns, outputs, 1);
    std::size_t o = 0;
    for (int b = 0; b < 3; ++b)
        for (double* col : outputs.block[b]) slot.results[o++] = col[0];
}

}  // namespace

// Builds both tables as flat lists with start offsets: count, sum, then place. If step 2 reads
// registers 0 and 1, the counts 0, 1, 1, 0 sum to 0, 1, 2, 2, so register 0 owns entry 0, register
// 1 owns entry 1 and register 2 owns none.
void DependencyIndex::build(const GraphPtr& program) {
    const Graph<double>& g = *program;
    const std::size_t n = g.steps.size();
    const std::size_t nin = g.input_count();
    count = n;
    std::vector<std::uint64_t> deg(n + 1, 0);
    std::vector<std::uint32_t> rdeg(nin + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const Step& s = g.steps[i];
        for (std::uint32_t r : operands(s)) ++deg[r + 1];
        if (s.kind == StepKind::Plain && (s.op == Op::var || s.op == Op::seed)) ++rdeg[s.x + 1];
    }
    for (std::size_t i = 0; i < n; ++i) deg[i + 1] += deg[i];
    for (std::size_t j = 0; j < nin; ++j) rdeg[j + 1] += rdeg[j];
    // The offsets are copied before the placing loop, which uses deg and rdeg as write positions
    // and moves them forward.
    successor_starts = deg;
    reader_starts = rdeg;
    successors.assign(deg[n], 0);
    readers.assign(rdeg[nin], 0);
    for (std::size_t i = 0; i < n; ++i) {
        const Step& s = g.steps[i];
        for (std::uint32_t r : operands(s)) successors[deg[r]++] = i;
        if (s.kind == StepKind::Plain && (s.op == Op::var || s.op == Op::seed))
            readers[rdeg[s.x]++] = static_cast<std::uint32_t>(i);
    }
    graph = program;
}

void cached_sweep(LastValue<double>& slot, DependencyIndex& index, const Compiled<double>& holder,
                  const double* const* columns, const Outputs& outputs) {
    const SlotHeader h = header_of(holder);
    auto& point = scratch.point;
    point.resize(h.inputs);
    for (std::size_t j = 0; j < h.inputs; ++j) point[j] = columns[j][0];
    {
        // The block ends the shared lock before the exclusive one is tried, as a thread must not
        // ask for a lock it already holds.
        std::shared_lock read(slot.lock, std::try_to_lock);
        if (read.owns_lock() && slot.valid && matches(slot, h) && same_point(slot, point)) {
            copy_out(slot.results, outputs);
            return;
        }
    }
    std::unique_lock write(slot.lock, std::try_to_lock);
    if (!write.owns_lock()) {
        run_program(holder, columns, outputs, 1);  // busy: answer without the cache
        return;
    }
    // Checked again because another thread may have changed the slot between the two locks.
    if (!matches(slot, h)) renew(slot, h);
    fill(slot, index, holder, columns, outputs, point);
    // Stored only after fill(), which compares the new point with the old one to find the changed
    // inputs. The flag comes last, so a renewed slot whose evaluation throws stays invalid.
    std::copy(point.begin(), point.end(), slot.point.begin());
    slot.valid = true;
}

}  // namespace kiv::rt::detail
