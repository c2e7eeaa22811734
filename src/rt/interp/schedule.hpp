#pragma once
// The interpreter's form of a program: its steps regrouped into runs of one
// operation. Only the interpreter reads it; a program's graph and its kernel
// know nothing of it.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "kiv/graph.hpp"

namespace kiv::rt::detail {

// The steps regrouped for the interpreter into runs of one operation, so that
// one dispatch serves a whole run and the loop over a run has no branch that
// depends on the program. The order is another topological order of the same
// steps. A neg step whose every reader can take the negation into its own
// rounding (an add becomes a - b; a fused step flips the sign of its product
// or of its addend, still with one rounding) is left out, since IEEE defines
// a - b as a + (-b) and negation is exact: every result is bit for bit that of
// `steps`. Registers are given out again once their last reader has run, and
// Out runs copy each output to its column as soon as it is made, so the
// registers a program needs follow what is live, not its length.
//
// Each entry of a run takes run_registers() words from the register stream
// (its own register first, then those it reads; an Out entry: the register it
// copies), and an entry of a run_reads_input() run one word from `indices`
// (var and seed: the input number; constant: its place in `constants`; Out:
// the output's block << kOutBlockShift | its place in the block).
enum class RunKind : std::uint8_t {
    Plain = 0,  // the operation `op`
    Fma = 1,    // b*a + c
    Fnma = 2,   // c - b*a
    Fms = 3,    // b*a - c
    Fnms = 4,   // -(b*a) - c
    Sub = 5,    // a - b
    Out = 6,    // copy a register to an output column
};
struct Run {
    Op op = Op::constant;
    RunKind kind = RunKind::Plain;
    // False where every reader turns any NaN into the standard NaN and no
    // output is written: then a NaN result may keep whatever bits it has.
    bool standard_nan = true;
    std::uint32_t count = 0;
};
struct Schedule {
    std::vector<Run> runs;
    std::vector<std::uint32_t> stream;  // the register stream
    std::vector<std::uint32_t> indices;
    std::vector<double> constants;
    std::uint64_t registers = 0;  // how many the steps use
};

// How many registers an entry of this run reads.
inline std::uint32_t run_width(const Run& r) noexcept {
    if (r.kind == RunKind::Sub) return 2;
    if (r.kind == RunKind::Out) return 1;
    if (r.kind != RunKind::Plain) return 3;
    return static_cast<std::uint32_t>(arity(r.op));
}
inline bool run_reads_input(const Run& r) noexcept {
    return r.kind == RunKind::Out || (r.kind == RunKind::Plain && arity(r.op) == 0);
}
// Words an entry takes from the register stream.
inline std::uint32_t run_registers(const Run& r) noexcept {
    return r.kind == RunKind::Out ? 1 : 1 + run_width(r);
}
constexpr unsigned kOutBlockShift = 30;
constexpr std::uint32_t kOutMask = (std::uint32_t{1} << kOutBlockShift) - 1;

// A topological order of the steps that the outputs of the blocks in `read`
// (bit b for block b) need, keeping steps about one symbol together and
// putting steps of one class (operation, or fused kind) into runs:
//  1. Steps no output read needs are left out, and so are negations that
//     every reader can take into its own rounding.
//  2. Steps are ordered by key, the highest input a step reads through its
//     operands (an operand's key is never higher, so the order is
//     topological), and cut into windows of kWindow steps.
//  3. In each window, Kahn's algorithm with one first-in queue per class
//     drains the class with the most ready steps into one run; steps it makes
//     ready in that class join the run's end, after the independent ones.
//  4. After each window, an Out run copies the outputs read that were made in
//     it to their columns; registers are given out again after their last
//     reader (an Out entry counts as one).
// O(steps + operands + outputs log outputs) time; besides the schedule itself,
// about 13 bytes a step while it is made.
// `output_registers` name registers of `steps`, block after block as
// `block_sizes` count them; a block of 2^30 outputs or more is refused
// (std::length_error), and so is a step that reads a later one
// (std::logic_error).
Schedule schedule_steps(const std::vector<Step>& steps, const std::vector<std::uint32_t>& output_registers,
                        const std::array<std::uint64_t, 3>& block_sizes, unsigned read = 0b111);

// The blocks of g that have outputs, bit b for block b.
unsigned blocks_with_outputs(const Graph<double>& g) noexcept;

// The interpreted form of one program: its schedules, each made on first use
// and kept with the program's holder; slot = the set of blocks its caller
// reads, bit b for block b. Finding a made one takes no lock.
class ScheduleCache {
public:
    ScheduleCache() = default;
    ScheduleCache(const ScheduleCache&) = delete;
    ScheduleCache& operator=(const ScheduleCache&) = delete;

    // The schedule of g for a caller that reads the blocks in `read`, made
    // on first use; thread-safe. Reading every block that has outputs is one
    // schedule, however `read` names it.
    const Schedule& get(const Graph<double>& g, unsigned read = 0b111) const;

private:
    mutable std::mutex mutex_;
    mutable std::array<std::unique_ptr<const Schedule>, 8> owned_;
    mutable std::array<std::atomic<const Schedule*>, 8> made_{};
};

}  // namespace kiv::rt::detail
