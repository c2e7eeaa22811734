#pragma once
// Library-internal entry points of the JIT, exported for the library's own tests.
#include <filesystem>
#include <memory>

#include "kiv/lib/jit.hpp"

namespace kiv::jit::detail {

struct CompilerConfig {
    // Where the per-user secret that seals retained object code lives.
    std::filesystem::path key_path;
};

// Compiler::create() with the default configuration calls this.
Result<std::unique_ptr<Compiler>> create_compiler(CompilerConfig config);

}  // namespace kiv::jit::detail
