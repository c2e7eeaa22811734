#pragma once
// The programs of an equation, one holder per result kind, and the backend
// policy that moves a kind from the interpreter to a kernel: a kind's first
// request builds its program; a stored kernel may be adopted at once; under
// COMPILE, or under ADAPT once the kind has evaluated enough points, a
// compilation runs in the background and a later request installs its kernel.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "equation/derivatives.hpp"
#include "equation/stored_kernel.hpp"
#include "kiv/builder.hpp"
#include "kiv/lib/jit.hpp"
#include "kiv/options.hpp"
#include "kiv/want.hpp"
#include "rt/interp/program.hpp"

namespace kiv::rt {

// One result kind's program and its compilation.
struct KernelSlot {
    detail::CompiledPtr program;
    std::optional<jit::KernelFuture> pending;
    jit::Level pending_level = jit::Level::O0;
    std::uint64_t counted = 0;
    bool decided = false;
};

class Programs {
public:
    // Programs of the arena's equation, cut from the plans of `derivatives`
    // under `options` (read at every acquisition, as they are then); all
    // three outlive this. `objects`: kernels a graph file stored.
    Programs(Arena& arena, Derivatives& derivatives, const jit::Options& options,
             std::vector<StoredKernel> objects) noexcept;

    // The kind's current program, built on first need; n is the number of
    // points the caller is about to evaluate (0 when it evaluates none). The
    // reference is the slot's own: valid while the host's lock is held.
    const detail::CompiledPtr& acquire(Want kind, std::uint64_t n);
    // Points held at the kind's current program: copies the holder only when
    // the slot's has changed (a kernel became ready), so a repeated request
    // touches no reference count.
    void refresh(Want kind, std::uint64_t n, detail::CompiledPtr& held) {
        const detail::CompiledPtr& now = acquire(kind, n);
        if (now.get() != held.get()) held = now;
    }
    // Every slot back to empty: programs, kernels, compilations, counts.
    void reset() noexcept;
    // Waits, with the host's lock released, for the kind's compilation in
    // progress; whether the kind then runs machine code.
    bool wait_for_kernel(Want kind);
    // The kernels compiled so far, to be saved with the equation.
    std::vector<StoredKernel> stored_kernels() const;

private:
    // What one acquisition works with: the effective options, and the
    // process's compiler when they compile and it could be created (dropped
    // for a program whose kernel would not pay).
    struct KernelRequest {
        jit::Options options;
        jit::Compiler* compiler = nullptr;
    };

    KernelRequest request() const;
    bool worth(const Graph<double>& g, const KernelRequest& req) const;
    static bool count(KernelSlot& s, std::uint64_t n, const KernelRequest& req);
    void ready_to_compile(KernelSlot& s, KernelRequest& req);
    void build(KernelSlot& s, Want kind, KernelRequest& req);
    GraphPtr cut(Want kind);
    bool adopt(KernelSlot& s, Want kind, const KernelRequest& req) const;
    static void start(KernelSlot& s, Want kind, const KernelRequest& req);
    static void collect(KernelSlot& s);
    static void decide(KernelSlot& s, Want kind, const KernelRequest& req);

    Arena& arena_;
    Derivatives& derivatives_;
    const jit::Options& options_;
    std::vector<StoredKernel> objects_;
    std::array<KernelSlot, want_count> slots_;
};

}  // namespace kiv::rt
