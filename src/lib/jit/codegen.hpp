#pragma once
// Emission of one piece of a program as LLVM IR (pieces.hpp): its parts as
// functions, and with the first piece the kernel's entry point, a loop over
// points, `width` points per iteration, that runs every part. Every step is
// computed exactly as the scalar evaluation does.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/graph.hpp"
#include "kiv/lib/jit.hpp"
#include "pieces.hpp"

namespace llvm {
class Module;
}

namespace kiv::jit::detail {

struct EmitSettings {
    std::uint32_t width = 1;           // points per iteration; 1 is a scalar loop
    bool libmvec = false;              // vector math may call glibc's libmvec
    bool avx512 = false, avx2 = false, avx = false;  // which libmvec variants the host runs
    std::string cpu, features;         // the target the function is tuned for
};

// True when a libmvec function of that name can be linked.
using VectorProbe = std::function<bool(std::string_view)>;

// The math functions over `lanes` consecutive values, out[l] = f(a[l], b[l]);
// vector kernels call them by lane_symbol(name), which the JIT defines.
struct LaneFunction {
    std::string_view name;
    void (*apply)(const double* a, const double* b, double* out, std::uint64_t lanes);
};
std::span<const LaneFunction> lane_functions();
std::string lane_symbol(std::string_view name);

// Refuses (jit_module) a graph whose steps or output registers are malformed:
// an operand that is not an earlier register, an input past the input count,
// an unknown operation, or output counts that disagree with the blocks.
Result<void> check_program(const rt::Graph<double>& graph);

// Whether the operation calls the math library (a call costs a part more than
// a step: every live value is spilled around it).
bool calls_library(rt::Op op);

// Per step, whether a NaN it computes must become the standard quiet NaN.
std::vector<bool> settled_nans(const rt::Graph<double>& graph);

// The entry point of the kernel `kernel` that fills only its last block with
// outputs (KernelLayout::last_block_parts).
std::string last_block_symbol(std::string_view kernel);

// The name of part `part` of the kernel `kernel`.
std::string part_symbol(std::string_view kernel, std::uint32_t part);

// Adds the functions of one piece of the kernel `symbol` to `module`. The
// piece must have passed check_piece.
void emit_piece(llvm::Module& module, const KernelLayout& layout, const Piece& piece, std::string_view symbol,
                const EmitSettings& settings, const VectorProbe& has_vector_function);

}  // namespace kiv::jit::detail
