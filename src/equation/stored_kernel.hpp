#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "kiv/options.hpp"

namespace kiv::rt {

// Object code of a kernel compiled earlier, as a graph file carries it.
struct StoredKernel {
    std::uint8_t want = 0;
    std::string symbol;
    std::string host;
    std::uint64_t digest = 0;
    jit::Codegen codegen{};
    std::vector<std::uint8_t> code;
    bool operator==(const StoredKernel&) const = default;
};

}  // namespace kiv::rt
