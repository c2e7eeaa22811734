#pragma once
// The shared, immutable holder of one result kind's program: its graph, and
// the kernel compiled from it when there is one.
#include <cstdint>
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

// Whether a holder runs machine code (a kernel with an entry point).
inline bool holds_kernel(const CompiledPtr& p) noexcept { return p && p->entry(); }

}  // namespace kiv::rt::detail
