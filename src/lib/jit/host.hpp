#pragma once
// The machine kernels are compiled for, as LLVM detects it. The compiler
// process and the library detect it each on its own; the identity string is
// what stored code is compared with, and the two must agree on it.
#include <cstdint>
#include <string>

#include <llvm/ExecutionEngine/Orc/JITTargetMachineBuilder.h>

#include "kiv/lib/jit.hpp"

namespace kiv::jit::detail {

struct Host {
    explicit Host(llvm::orc::JITTargetMachineBuilder b) : builder(std::move(b)) {}
    llvm::orc::JITTargetMachineBuilder builder;
    std::string identity;  // triple;cpu;sorted features
    std::string cpu, features;
    bool avx512 = false, avx2 = false, avx = false, x86_64 = false;
    std::uint32_t natural_width = 2;  // lanes of a kernel whose width is not stated
    std::uint64_t last_cache = 0;     // bytes of the largest cache a core reads code from
    void* libmvec = nullptr;          // dlopen handle, kept for the life of the process
};

// Registers LLVM's native target and its code emitter (once per process), then
// detects the host.
Result<Host> detect_host();

}  // namespace kiv::jit::detail
