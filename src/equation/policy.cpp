// What every part of the backend policy shares: the process's compiler and
// the options a compilation receives.
#include "equation/policy.hpp"

#include <atomic>
#include <mutex>

namespace kiv::rt {

namespace {

// The process-wide compiler: created once on first need, kept (or its absence)
// for the life of the process and never freed, since daemon threads may still
// hold it while the process exits. It needs nothing at exit: code generation
// runs in its own process, which dies with this one, and the library guards
// the little LLVM work it does here itself.
std::atomic<jit::Compiler*> compiler_instance{nullptr};

}  // namespace

jit::Compiler* process_compiler() {
    // The creation never needs the host's lock: a thread that holds it
    // may wait here while another creates, so creating must not wait for it.
    static std::once_flag once;
    std::call_once(once, [] {
        if (auto made = jit::Compiler::create()) compiler_instance.store(made->release(), std::memory_order_release);
    });
    return compiler_instance.load(std::memory_order_acquire);
}

bool compiling(const jit::Options& o) {
    return o.backend == jit::Backend::Compile || o.backend == jit::Backend::Adapt;
}

jit::Options effective_options(const jit::Options& o) {
    jit::Options e = o;
    if (e.codegen.lanes.width_ == 0 && e.points <= 7) e.codegen.lanes.width_ = 1;
    return e;
}

}  // namespace kiv::rt
