#pragma once
// The shared, immutable holder of one result kind's program: its graph, and
// either the interpreted form (the schedules the interpreter runs, made on
// first use) or the kernel compiled from the graph.
#include <cstdint>
#include <memory>
#include <utility>

#include "kiv/graph.hpp"
#include "kiv/lib/jit.hpp"
#include "rt/interp/schedule.hpp"

namespace kiv::rt::detail {

template <class T>
struct Compiled;

template <>
struct Compiled<double> {
    GraphPtr graph;
    jit::KernelPtr kernel;  // null: interpreted
    jit::Level level = jit::Level::O0;
    // Made on a first interpreted run, for the blocks its caller reads: a
    // holder that runs its kernel, or some blocks only, makes none it does
    // not use. A holder made anew (a kernel arrived) starts without any.
    ScheduleCache schedules;

    explicit Compiled(GraphPtr g, jit::KernelPtr k = nullptr, jit::Level l = jit::Level::O0) noexcept
        : graph(std::move(g)), kernel(std::move(k)), level(l) {}

    jit::EntryPoint entry() const noexcept { return kernel ? kernel->entry() : nullptr; }
    // The schedule for a caller that reads the blocks in `read` (bit b for block b).
    const Schedule& schedule(unsigned read = 0b111) const { return schedules.get(*graph, read); }
};

using CompiledPtr = std::shared_ptr<const Compiled<double>>;

// Whether a holder runs machine code (a kernel with an entry point).
inline bool holds_kernel(const CompiledPtr& p) noexcept { return p && p->entry(); }

}  // namespace kiv::rt::detail
