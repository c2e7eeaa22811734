#pragma once
// Emission of one program as an LLVM IR kernel: a loop over points, `width`
// points per iteration, that computes every step exactly as the scalar
// evaluation does.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "kiv/graph.hpp"
#include "kiv/lib/jit.hpp"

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

// Adds the kernel function `symbol` to `module`. The graph must have passed check_program.
void emit_kernel(llvm::Module& module, const rt::Graph<double>& graph, std::string_view symbol,
                 const EmitSettings& settings, const VectorProbe& has_vector_function);

}  // namespace kiv::jit::detail
