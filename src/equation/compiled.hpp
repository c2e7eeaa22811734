#pragma once
// The shared, immutable holder of one result kind's program.
#include <memory>

#include "kiv/graph.hpp"
#include "kiv/lib/jit.hpp"

namespace kiv::rt::detail {

template <class T>
struct Compiled;

template <>
struct Compiled<double> {
    GraphPtr graph;
    jit::KernelPtr kernel;  // null: interpreted
    jit::Level level = jit::Level::O0;

    jit::EntryPoint entry() const noexcept { return kernel ? kernel->entry() : nullptr; }
};

using CompiledPtr = std::shared_ptr<const Compiled<double>>;

}  // namespace kiv::rt::detail
