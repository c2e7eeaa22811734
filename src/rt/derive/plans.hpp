#pragma once
// Derivative plans: which nodes hold a kind's derivatives, built symbolically
// into the equation's own arena.
#include <cstdint>
#include <span>
#include <vector>

#include "kiv/builder.hpp"
#include "kiv/lib/color.hpp"
#include "rt/expr.hpp"

namespace kiv::rt::detail {

struct SparsePattern {
    std::vector<std::uint64_t> rowptr;
    std::vector<std::uint32_t> col;
    std::uint64_t columns = 0;
    bool operator==(const SparsePattern&) const = default;
};

struct JacobianPattern {
    std::vector<NodeId> value;
    std::vector<NodeId> partial;
    SparsePattern pattern;
    NodeId zero = kNoNode;
    bool operator==(const JacobianPattern&) const = default;
};

struct HessianPlan {
    NodeId value = kNoNode;
    std::vector<NodeId> partial;
    std::vector<NodeId> compressed;
    Coloring coloring;
    NodeId zero = kNoNode;
};

struct HvpRecord {
    NodeId value = kNoNode;
    std::vector<NodeId> partial;
    std::vector<NodeId> product;
};

// VJP (one product node per symbol) and JVP (one tangent per output).
struct ProductRecord {
    std::vector<NodeId> value;
    std::vector<NodeId> product;
};

// One non-zero derivative: d root / d symbol `slot` is `node`.
struct SparseEntry {
    std::uint32_t slot;
    NodeId node;
};

// An adjoint given to a node before a reverse sweep starts.
struct Adjoint {
    NodeId at;
    NodeId value;
};

// The reverse construction, visiting only the nodes that receive an adjoint:
// its cost follows the part of the graph below the root, not the arena. One
// sweep serves many roots and keeps its scratch between them.
class ReverseSweep {
public:
    explicit ReverseSweep(Arena& arena);

    // d root / d symbol for the symbols the root depends on, in symbol order;
    // valid until the next call. Afterwards zero() is the zero node.
    const std::vector<SparseEntry>& gradient(NodeId root);
    NodeId zero() const noexcept { return zero_; }

    // d/d symbol of the sum over `start` of value · at, the values held
    // constant, as gradient() builds it from the adjoints given (a node given
    // twice gets their sum, in the order given; a constant node reaches no
    // symbol and is left out). The arena stays unsealed: a model still naming
    // symbols takes derivatives this way.
    const std::vector<SparseEntry>& pullback(std::span<const Adjoint> start);

private:
    Arena& arena_;
    RemapVector<NodeId> adjoint_;  // by node: kNoNode outside a sweep; grows with the arena
    std::vector<NodeId> heap_;
    std::vector<SparseEntry> entries_;
    NodeId zero_ = kNoNode;
};

// d root / d symbol for every symbol, in symbol order (the zero node where the
// root does not depend on it).
std::vector<NodeId> gradient_of(Arena& arena, NodeId root);

// sum over i of seed(i) * nodes[i].
Expr seed_dot(Arena& arena, const std::vector<NodeId>& nodes);

// Forward construction: the tangent of every output along the seeds 0..nsym-1.
std::vector<NodeId> add_tangents(Arena& arena, const std::vector<NodeId>& outputs);

// The same along given tangents, one per symbol ordinal (kNoNode: zero),
// leaving the arena unsealed.
std::vector<NodeId> tangents_along(Arena& arena, const std::vector<NodeId>& outputs,
                                   const std::vector<NodeId>& symbol_tangent);

JacobianPattern jacobian_pattern(Arena& arena, const std::vector<NodeId>& outputs);
ProductRecord vjp_record(Arena& arena, const std::vector<NodeId>& outputs);
ProductRecord jvp_record(Arena& arena, const std::vector<NodeId>& outputs);
HessianPlan hessian_plan(Arena& arena, NodeId output);

// The same plans from gradients another plan already holds, without sweeping
// again: the sweep would find those very nodes (it creates none the second
// time). A Jacobian pattern from one Hessian plan per output, in output order;
// the Hessian plan of output `row` from its row of a Jacobian pattern.
JacobianPattern jacobian_pattern_of_plans(Arena& arena, const std::vector<HessianPlan>& plans);
HessianPlan hessian_plan_of_row(Arena& arena, const JacobianPattern& jacobian, std::size_t row);
HvpRecord hvp_record(Arena& arena, NodeId output);

// The Hessian sparsity pattern of one output (symmetric, one row per symbol).
CsrPattern hessian_pattern(const Arena& arena, NodeId output);

}  // namespace kiv::rt::detail
