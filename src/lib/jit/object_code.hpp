#pragma once
// One program through LLVM's IR pipeline and code generation into relocatable
// object code. Only the compiler process runs this: a crash or an exit in the
// middle of it never reaches the process that asked for the kernel.
#include <cstdint>
#include <string>
#include <vector>

#include "host.hpp"
#include "kiv/graph.hpp"
#include "kiv/lib/jit.hpp"

namespace kiv::jit::detail {

// Everything code generation needs besides the program and the host.
struct BuildSettings {
    std::string symbol;
    std::uint32_t width = 1;  // effective lanes
    bool libmvec = false;     // vector math allowed and available
    Level opt_level = Level::O3;
    Level codegen_level = Level::O1;
    bool slp = false;
    bool loop_vectorize = false;
    bool time_passes = false;
};

struct ObjectCode {
    std::vector<std::uint8_t> bytes;
    std::string report;  // the pass timing report, when asked for
};

// The graph must have passed check_program.
Result<ObjectCode> build_object(const Host& host, const rt::Graph<double>& graph, const BuildSettings& settings);

}  // namespace kiv::jit::detail
