#pragma once
// Derivatives handed to a model as nodes of its own arena: taken with respect
// to chosen symbols, in the order given, while the model may still name new
// ones (nothing here seals the arena). They are built by the sweeps the
// equation's plans use, so a gradient here is made of the very nodes of the
// equation's gradient program. wrt holds var nodes; a symbol listed twice
// gets its column twice.
#include <span>
#include <vector>

#include "kiv/builder.hpp"

namespace kiv::rt::detail {

using NodeRows = std::vector<std::vector<NodeId>>;

// d f / d wrt[j].
std::vector<NodeId> gradient_wrt(Arena& arena, NodeId f, std::span<const NodeId> wrt);

// Row i: the gradient of fs[i].
NodeRows jacobian_wrt(Arena& arena, std::span<const NodeId> fs, std::span<const NodeId> wrt);

// Row j: the gradient of entry j of the gradient of f, from the diagonal on;
// an entry below the diagonal is the node above it, so the rows are symmetric.
NodeRows hessian_wrt(Arena& arena, NodeId f, std::span<const NodeId> wrt);

// Entry i: the sum over j of d fs[i] / d wrt[j] times v[j] (forward construction).
std::vector<NodeId> jvp_wrt(Arena& arena, std::span<const NodeId> fs, std::span<const NodeId> wrt,
                            std::span<const NodeId> v);

// Entry j: the sum over i of w[i] times d fs[i] / d wrt[j], w held constant
// (reverse construction from the weights, as the equation's VJP program
// builds it from its seeds).
std::vector<NodeId> vjp_wrt(Arena& arena, std::span<const NodeId> fs, std::span<const NodeId> wrt,
                            std::span<const NodeId> w);

// Entry j: the sum over k of d² f / d wrt[j] d wrt[k] times v[k], v held
// constant: the vjp of the gradient with the weights v, as the equation's HVP
// program builds it.
std::vector<NodeId> hvp_wrt(Arena& arena, NodeId f, std::span<const NodeId> wrt, std::span<const NodeId> v);

}  // namespace kiv::rt::detail
