#pragma once
// A 64-bit digest of what a program computes: its inputs, its output blocks and
// its instruction list with the node records they evaluate. Stored kernels and
// cached object code are matched on it.
#include <cstdint>

#include "kiv/graph.hpp"
#include "kiv/lib/export.hpp"

namespace kiv::rt {

// FNV-1a 64 over, little-endian: the symbol count, the input count, the three
// block sizes, the instruction count, then per instruction its node index, the
// node's op, value and slot and its operands 0..2 (0xFFFFFFFF when absent), and
// finally every output node.
KIV_LIB_API std::uint64_t fingerprint(const Graph<double>& graph);

}  // namespace kiv::rt
