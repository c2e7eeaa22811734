#pragma once
// Library-internal entry points of the JIT, for the library's own tests and for
// the compiler process's exported entry (kiv/lib/compiler_process.hpp).
#include <chrono>
#include <filesystem>
#include <memory>

#include "kiv/lib/jit.hpp"

namespace kiv::jit::detail {

struct CompilerConfig {
    // Where the per-user secret that seals retained object code lives.
    std::filesystem::path key_path;
    // The compiler process to run; empty: kiv-jit beside this library.
    std::filesystem::path compiler_process{};
    // How many compiler processes may work at once; 0: one per processor this
    // process may run on, up to a bound.
    std::size_t workers = 0;
    // How long a compiler process may wait for work before it ends, giving
    // back the memory LLVM holds; the next piece starts another.
    std::chrono::milliseconds idle = std::chrono::seconds(20);
};

// Compiler::create() with the default configuration calls this.
Result<std::unique_ptr<Compiler>> create_compiler(CompilerConfig config);

// main() of kiv-jit.
int compiler_process_main(int argc, char** argv);

}  // namespace kiv::jit::detail
