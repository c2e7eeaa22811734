#pragma once
// What every part of the backend policy shares: the compiler and the effective options.
#include "kiv/lib/jit.hpp"
#include "kiv/options.hpp"

namespace kiv::rt {

// The process-wide compiler, created on first need; null when it could not be.
jit::Compiler* process_compiler();

// Whether the backend compiles kernels (COMPILE or ADAPT).
bool compiling(const jit::Options& o);

// The options a compilation receives and a stored kernel is matched against:
// unstated lanes become 1 when a call carries at most seven points.
jit::Options effective_options(const jit::Options& o);

}  // namespace kiv::rt
