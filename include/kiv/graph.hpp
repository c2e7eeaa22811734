#pragma once
// The immutable description of one program of an equation. It keeps a snapshot
// of every arena node at build time under the same indices, the output blocks,
// which nodes the outputs need, and the instruction list. It shares no storage
// with the arena, so sweeps may read it on any thread while the arena grows.
// The snapshot (nodes, operands, live, order and instructions) is what
// compiling and drawing read; a program that is only interpreted is cut
// without it, since it costs as much as the arena and the steps together.
// What only the interpreter reads (its schedules) is kept with the program's
// holder, not here.
#include <array>
#include <bit>
#include <cstdint>
#include <memory>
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
    // The first output's Hessian colouring, in a HESSIAN program. Nothing
    // reads it: dense Hessians are recovered from the equation's own plans.
    std::vector<std::uint64_t> hessian_color, hessian_scatter, hessian_cell;
    std::vector<std::uint64_t> jacobian_rowptr;
    std::vector<std::uint32_t> jacobian_col;
    std::uint64_t jacobian_columns = 0;
    std::vector<std::string> names;
    std::uint64_t seed_count = 0;
    std::vector<bool> live;
    // The live nodes in ascending order. Nothing reads it once the graph is
    // made: `instructions` and `steps` follow this order.
    std::vector<NodeId> order;
    std::vector<detail::Instruction> instructions;

    // kiv's own. The arena's size when the program was cut: the number of
    // nodes the snapshot holds, or would hold where it was left out.
    std::uint64_t arena_nodes = 0;
    // kiv's own. Execution form of `instructions`, and the register of every
    // entry of `outputs`: what kernels are compiled from, what the
    // interpreter's schedules are made from and what the cache re-runs.
    std::vector<detail::Step> steps;
    std::vector<std::uint32_t> output_registers;

    std::uint64_t input_count() const noexcept { return names.size() + seed_count; }
    std::uint64_t output_count() const noexcept { return outputs.size(); }
    bool has_snapshot() const noexcept { return nodes.size() == arena_nodes; }

    // Operands of node i in operand order (at most three), kNoNode for absent ones.
    std::array<NodeId, 3> operands_of(NodeId i) const;
};

using GraphPtr = std::shared_ptr<const Graph<double>>;

}  // namespace kiv::rt
