#pragma once
// The immutable description of one program of an equation. It keeps a snapshot
// of every arena node at build time under the same indices, the output blocks,
// which nodes the outputs need, and the instruction list. It shares no storage
// with the arena, so sweeps may read it on any thread while the arena grows.
// The snapshot (nodes, operands, live, order and instructions) is what
// compiling and drawing read; a program that is only interpreted is cut
// without it, since it costs as much as the arena and the steps together.
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/graph/compressed_sparse_row_graph.hpp>

#include "kiv/node.hpp"
#include "kiv/none.hpp"
#include "kiv/ops.hpp"

namespace kiv::rt {

namespace detail {

// One step of a program. a == kNoNode: a plain step that evaluates `node` from
// its own record. Otherwise a fused step: b*a + c with one rounding, or
// c - b*a (one rounding) when `negate` is set.
struct Instruction {
    NodeId node = kNoNode;
    NodeId a = kNoNode;
    NodeId b = kNoNode;
    NodeId c = kNoNode;
    std::uint8_t negate = 0;
};

// The same step resolved for execution: operands are register numbers (the
// position of the instruction that wrote them), inputs are input numbers and
// constants are inline, their bits in the operand fields a constant has no
// use for: 16 bytes a step, which is what a large program's size comes to.
// Step i writes register i.
enum class StepKind : std::uint8_t { Plain = 0, Fma = 1, Fnma = 2 };
struct Step {
    Op op = Op::constant;
    StepKind kind = StepKind::Plain;
    std::uint32_t x = 0;  // operand 0 register; the input number of a var or seed
    std::uint32_t y = 0;  // operand 1 register; a constant's low 32 bits
    std::uint32_t z = 0;  // operand 2 register; a constant's high 32 bits

    double constant() const noexcept { return std::bit_cast<double>(std::uint64_t{z} << 32 | y); }
    void set_constant(double v) noexcept {
        const auto bits = std::bit_cast<std::uint64_t>(v);
        y = static_cast<std::uint32_t>(bits);
        z = static_cast<std::uint32_t>(bits >> 32);
    }
};
static_assert(sizeof(Step) == 16);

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

// The schedules of one program, each made on first use and kept with the
// program; slot = the set of blocks its caller reads, bit b for block b.
// Finding a made one takes no lock. A copy of a program starts with none.
class ScheduleCache {
public:
    ScheduleCache() = default;
    ScheduleCache(const ScheduleCache&) noexcept {}
    ScheduleCache& operator=(const ScheduleCache&) noexcept { return *this; }

    template <class Make>
    const Schedule& get(unsigned slot, Make&& make) const {
        if (const Schedule* s = made_[slot].load(std::memory_order_acquire)) return *s;
        const std::lock_guard lock(mutex_);
        if (!owned_[slot]) {
            owned_[slot] = std::make_unique<const Schedule>(make());
            made_[slot].store(owned_[slot].get(), std::memory_order_release);
        }
        return *owned_[slot];
    }

private:
    mutable std::mutex mutex_;
    mutable std::array<std::unique_ptr<const Schedule>, 8> owned_;
    mutable std::array<std::atomic<const Schedule*>, 8> made_{};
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

// The registers a step reads, in operand order: x, y and z of a fused step,
// as many as its operation's arity of a plain one (none for a constant, var
// or seed, whose x is an input number).
struct StepOperands {
    std::array<std::uint32_t, 3> reg;
    std::uint64_t count;
    const std::uint32_t* begin() const noexcept { return reg.data(); }
    const std::uint32_t* end() const noexcept { return reg.data() + count; }
};

inline StepOperands operands(const Step& s) noexcept {
    const bool fused = s.kind != StepKind::Plain;
    return {{s.x, s.y, s.z}, fused ? 3 : (s.op == Op::var || s.op == Op::seed ? 0 : arity(s.op))};
}

}  // namespace detail

struct NodeSummary {
    Op op = Op::constant;
    double value = 0.0;
    std::uint32_t slot = 0;
};

// Edge from a node to each of its operands; the edge property is the operand position.
using OperandGraph = boost::compressed_sparse_row_graph<
    boost::directedS, boost::no_property, std::uint32_t, boost::no_property,
    std::uint64_t, std::uint64_t>;

template <class T>
struct Graph;

template <>
struct Graph<double> {
    std::vector<NodeSummary> nodes;
    OperandGraph operands;
    std::vector<NodeId> outputs;
    std::array<std::uint64_t, 3> block_sizes{0, 0, 0};
    std::vector<std::uint64_t> hessian_color, hessian_scatter, hessian_cell;
    std::vector<std::uint64_t> jacobian_rowptr;
    std::vector<std::uint32_t> jacobian_col;
    std::uint64_t jacobian_columns = 0;
    std::vector<std::string> names;
    std::uint64_t seed_count = 0;
    std::vector<bool> live;
    std::vector<NodeId> order;
    std::vector<detail::Instruction> instructions;
    // The arena's size when the program was cut: the number of nodes the
    // snapshot holds, or would hold where it was left out.
    std::uint64_t arena_nodes = 0;

    // Execution form of `instructions`, and the register of every entry of `outputs`.
    std::vector<detail::Step> steps;
    std::vector<std::uint32_t> output_registers;
    // The same steps in the order the interpreter runs them, for callers
    // that read all blocks or some: made on a first interpreted run
    // (rt/schedule.hpp: schedule_for), so a program that only ever runs as a
    // kernel, or for some blocks only, keeps no schedule it does not use.
    detail::ScheduleCache schedules;

    std::uint64_t input_count() const noexcept { return names.size() + seed_count; }
    std::uint64_t output_count() const noexcept { return outputs.size(); }
    bool has_snapshot() const noexcept { return nodes.size() == arena_nodes; }

    // Operands of node i in operand order (at most three), kNoNode for absent ones.
    std::array<NodeId, 3> operands_of(NodeId i) const;
};

using GraphPtr = std::shared_ptr<const Graph<double>>;

}  // namespace kiv::rt
