#pragma once
// The Graphviz renderer of libkiv.so.1.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kiv/graph.hpp"
#include "kiv/lib/export.hpp"

namespace kiv::rt {

struct DotNode {
    std::string label;
    std::string_view shape;  // "doubleoctagon", "ellipse" or "box"
    bool live = false;       // reachable from an output of the drawn program
    bool ordered = false;    // operand order matters
};

// Program: the nodes the program needs. All: every node, unneeded ones set apart.
enum class Scope : std::uint8_t { Program = 0, All = 1 };

KIV_LIB_API std::string to_dot(const OperandGraph& operands, std::span<const DotNode> nodes, Scope scope);

}  // namespace kiv::rt
