#pragma once
// One piece of a program through LLVM's IR pipeline and code generation into
// relocatable object code. Only the compiler process runs this: a crash or an
// exit in the middle of it never reaches the process that asked for the kernel.
#include <cstdint>
#include <string>
#include <vector>

#include "host.hpp"
#include "kiv/lib/jit.hpp"
#include "pieces.hpp"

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

// One piece of a kernel; it must have passed check_piece.
Result<ObjectCode> build_object(const Host& host, const KernelLayout& layout, const Piece& piece,
                                const BuildSettings& settings);

}  // namespace kiv::jit::detail
