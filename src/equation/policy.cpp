// Backend policy: where a kind's program comes from and when it changes.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>

#include "equation/host_lock.hpp"
#include "equation/policy.hpp"
#include "equation/state.hpp"
#include "kiv/lib/fingerprint.hpp"
#include "kiv/refuse.hpp"
#include "rt/graph.hpp"

namespace kiv::rt {

namespace {

using detail::Compiled;
using detail::CompiledPtr;
using detail::holds_kernel;
using py::refuse;

// The process-wide compiler: created once on first need, kept (or its absence)
// for the life of the process and never freed, since daemon threads may still
// hold it while the process exits. It needs nothing at exit: code generation
// runs in its own process, which dies with this one, and the library guards
// the little LLVM work it does here itself.
std::atomic<jit::Compiler*> compiler_instance{nullptr};

bool ready(const jit::KernelFuture& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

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

GraphPtr Equation::State::build_graph(Want kind) {
    arena->seal();
    std::array<std::vector<NodeId>, 3> blocks;
    GraphExtras extras;
    // Only compiling (the fingerprint) and drawing read the snapshot of the
    // arena: acquire takes it once it knows the kernel is worth compiling.
    extras.snapshot = false;
    auto with_jacobian = [&] {
        const auto& jp = jacobian_plan();
        blocks[1] = jp.partial;
        extras.jacobian_rowptr = jp.pattern.rowptr;
        extras.jacobian_col = jp.pattern.col;
        extras.jacobian_columns = jp.pattern.columns;
    };
    const std::size_t nsym = arena->names.size();
    switch (kind) {
        case Want::Value: blocks[0] = roots; break;
        case Want::Jacobian:
            blocks[0] = roots;
            with_jacobian();
            break;
        case Want::Gradient: with_jacobian(); break;
        case Want::Hessian: {
            blocks[0] = roots;
            with_jacobian();
            const auto& plans = hessian_plans();
            // No outputs: no plan, an empty block and no colours.
            if (!plans.empty()) {
                blocks[2] = plans[0].compressed;
                extras.hessian_color = plans[0].coloring.color;
                extras.hessian_scatter = plans[0].coloring.scatter;
                extras.hessian_cell = plans[0].coloring.cell;
            }
            break;
        }
        case Want::Hvp:
            if (roots.size() != 1) refuse(errc::not_univariate);
            blocks[0] = roots;
            with_jacobian();
            if (!hvp) hvp = detail::hvp_record(*arena, roots[0]);
            blocks[2] = hvp->product;
            extras.seed_count = nsym;
            break;
        case Want::Vjp:
            blocks[0] = roots;
            if (!vjp) vjp = detail::vjp_record(*arena, roots);
            blocks[1] = vjp->product;
            extras.seed_count = roots.size();
            break;
        case Want::Jvp:
            blocks[0] = roots;
            if (!jvp) jvp = detail::jvp_record(*arena, roots);
            blocks[1] = jvp->product;
            extras.seed_count = nsym;
            break;
    }
    // Every node this program reads exists now: the index is not held while
    // the graph, as large as the arena, is made beside it.
    arena->release_index();
    return make_graph(*arena, std::move(blocks), std::move(extras), options.codegen.contract);
}

void Equation::State::reset_slots() {
    for (KernelSlot& s : slots) s = KernelSlot{};
}

const CompiledPtr& Equation::State::acquire(Want kind, std::uint64_t n) {
    // The common case: built, nothing pending, no points to count. What the
    // rest would do then is return the same holder.
    {
        const KernelSlot& s = slots[static_cast<std::size_t>(kind)];
        if (s.program && !s.pending && !(n > 0 && options.backend == jit::Backend::Adapt && !s.decided))
            return s.program;
    }
    const jit::Options eff = effective_options(options);
    jit::Compiler* compiler = compiling(eff) ? process_compiler() : nullptr;
    KernelSlot& S = slots[static_cast<std::size_t>(kind)];

    bool warm = false;
    if (n > 0 && compiler && eff.backend == jit::Backend::Adapt && !S.decided) {
        S.counted += n;
        warm = S.counted >= eff.warm_points;
    }
    if (!warm && S.program && !S.pending) return S.program;
    // A kernel the interpreter would outrun is neither adopted nor made, and
    // no snapshot is taken for it.
    auto worth = [&](const Graph<double>& g) { return compiler && compiler->pays(g, eff); };
    if (S.program && !worth(*S.program->graph)) compiler = nullptr;
    // A program cut while only interpreting, whose options now compile:
    // compiling reads its snapshot.
    if (compiler && S.program && !S.program->graph->has_snapshot())
        S.program = std::make_shared<const Compiled<double>>(with_snapshot(*arena, *S.program->graph), S.program->kernel, S.program->level);

    auto start = [&](jit::Level level) {
        jit::Options o = eff;
        o.codegen.codegen_level = level;
        S.pending = compiler->compile_async(S.program->graph, kind, o);
        S.pending_level = level;
    };

    if (!S.program) {
        auto graph = build_graph(kind);
        if (!worth(*graph)) compiler = nullptr;
        if (compiler) graph = with_snapshot(*arena, *graph);
        S.program = std::make_shared<const Compiled<double>>(graph, nullptr, jit::Level::O0);
        if (compiler) {
            bool adopted = false;
            const std::uint64_t digest = fingerprint(*graph);
            for (const StoredKernel& k : objects) {
                // What the file says about an entry only picks it; the compiler
                // decides from what the code's seal binds it to.
                if (k.want != static_cast<std::uint8_t>(kind) || k.digest != digest ||
                    k.host != compiler->host_identity() || !(k.codegen == eff.codegen) || k.code.empty())
                    continue;
                auto kernel = compiler->adopt(k.code, k.symbol, *graph, kind, eff);
                if (kernel && *kernel && (*kernel)->entry()) {
                    S.program = std::make_shared<const Compiled<double>>(graph, *kernel, k.codegen.codegen_level);
                    S.decided = true;
                    adopted = true;
                }
                break;
            }
            if (!adopted && eff.backend == jit::Backend::Compile) start(eff.codegen.codegen_level);
        }
    }

    if (S.pending && ready(*S.pending)) {
        // Taken out of the slot first: a future that carries an exception is
        // collected once, not rethrown by every later request of the kind.
        const jit::KernelFuture done = std::move(*S.pending);
        S.pending.reset();
        const jit::Level level = S.pending_level;
        auto result = done.get();  // an exception carried by the future propagates
        if (result && *result && (*result)->entry()) {
            if (!(holds_kernel(S.program) && S.program->level >= level))
                S.program = std::make_shared<const Compiled<double>>(S.program->graph, *result, level);
        }
    }

    if (eff.backend == jit::Backend::Adapt && !S.decided && S.counted >= eff.warm_points) {
        if (compiler) start(eff.codegen.codegen_level);
        S.decided = true;
    }
    // A request of a kind still being compiled, the first one too: its
    // compilation goes ahead of those nobody asked for.
    if (n > 0 && compiler && S.pending) compiler->expedite(*S.program->graph);
    return S.program;
}

std::vector<StoredKernel> Equation::stored_kernels() {
    std::vector<StoredKernel> out;
    jit::Compiler* compiler = process_compiler();
    if (!compiler || !compiling(s_->options)) return out;
    const jit::Codegen codegen = effective_options(s_->options).codegen;
    for (std::size_t k = 0; k < want_count; ++k) {
        const auto& program = s_->slots[k].program;
        if (!program || !program->kernel) continue;
        auto code = program->kernel->object();
        if (code.empty()) continue;
        StoredKernel s;
        s.want = static_cast<std::uint8_t>(k);
        s.symbol = std::string(program->kernel->symbol());
        s.host = std::string(compiler->host_identity());
        s.digest = fingerprint(*program->graph);
        s.codegen = codegen;
        s.code.assign(code.begin(), code.end());
        out.push_back(std::move(s));
    }
    return out;
}

GraphPtr Equation::program(Want want, bool snapshot) {
    GraphPtr held = s_->acquire(want, 0)->graph;
    return !snapshot || held->has_snapshot() ? held : with_snapshot(*s_->arena, *held);
}

bool Equation::uses_kernel(Want want) { return holds_kernel(s_->acquire(want, 0)); }

// Waits in short slices without the host's lock, taking it back between them
// to let the host act on interrupts (Ctrl-C raises at once, and the
// compilation goes on).
bool Equation::wait_for_kernel(Want want) {
    constexpr auto slice = std::chrono::milliseconds(20);
    s_->acquire(want, 0);
    const KernelSlot& slot = s_->slots[static_cast<std::size_t>(want)];
    if (slot.pending) {
        if (auto* compiler = process_compiler()) compiler->expedite(*slot.program->graph);
        const jit::KernelFuture pending = *slot.pending;
        for (bool ready = false; !ready;) {
            without_host_lock([&] { ready = pending.wait_for(slice) == std::future_status::ready; });
            if (!ready) check_host_interrupts();
        }
    }
    return holds_kernel(s_->acquire(want, 0));
}

jit::Options& Equation::options() noexcept { return s_->options; }

void Equation::assign_options(const jit::Options& o) {
    if (o == s_->options) return;
    s_->options = o;
    s_->reset_slots();
    // A slot holder never waits for the host's lock, but it may hold a slot
    // while it evaluates: wait for it without holding ours.
    without_host_lock([&] { s_->invalidate(); });
    if (s_->options.backend != jit::Backend::Interpret) s_->acquire(Want::Jacobian, 0);
}

std::optional<std::string> Equation::device_status() const {
    if (s_->options.backend == jit::Backend::Device) refuse(errc::no_device);
    return std::nullopt;
}

}  // namespace kiv::rt
