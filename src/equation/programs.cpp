// The backend policy, step by step: build, adopt a stored kernel, start and
// collect a compilation, decide under ADAPT.
#include "equation/programs.hpp"

#include <chrono>
#include <future>
#include <utility>

#include "equation/host_lock.hpp"
#include "equation/policy.hpp"
#include "kiv/lib/fingerprint.hpp"
#include "rt/graph.hpp"

namespace kiv::rt {

namespace {

using detail::Compiled;
using detail::CompiledPtr;
using detail::holds_kernel;

bool ready(const jit::KernelFuture& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace

Programs::Programs(Arena& arena, Derivatives& derivatives, const jit::Options& options,
                   std::vector<StoredKernel> objects) noexcept
    : arena_(arena), derivatives_(derivatives), options_(options), objects_(std::move(objects)) {}

const CompiledPtr& Programs::acquire(Want kind, std::uint64_t n) {
    KernelSlot& s = slots_[static_cast<std::size_t>(kind)];
    // The common case: built, nothing pending, no points to count. What the
    // rest would do then is return the same holder.
    if (s.program && !s.pending && !(n > 0 && options_.backend == jit::Backend::Adapt && !s.decided))
        return s.program;
    KernelRequest req = request();
    const bool warm = count(s, n, req);
    if (!warm && s.program && !s.pending) return s.program;
    if (s.program)
        ready_to_compile(s, req);
    else
        build(s, kind, req);
    if (s.pending && ready(*s.pending)) collect(s);
    decide(s, kind, req);
    // A request of a kind still being compiled, the first one too: its
    // compilation goes ahead of those nobody asked for.
    if (n > 0 && req.compiler && s.pending) req.compiler->expedite(*s.program->graph);
    return s.program;
}

Programs::KernelRequest Programs::request() const {
    KernelRequest req{effective_options(options_), nullptr};
    if (compiling(req.options)) req.compiler = process_compiler();
    return req;
}

// A kernel the interpreter would outrun is neither adopted nor made, and no
// snapshot is taken for it.
bool Programs::worth(const Graph<double>& g, const KernelRequest& req) const {
    return req.compiler && req.compiler->pays(g, req.options);
}

// Under ADAPT the points of every request count until the kind is decided;
// whether they have now reached warm_points.
bool Programs::count(KernelSlot& s, std::uint64_t n, const KernelRequest& req) {
    if (n == 0 || !req.compiler || req.options.backend != jit::Backend::Adapt || s.decided) return false;
    s.counted += n;
    return s.counted >= req.options.warm_points;
}

// A program built already, which the compiler may now be about to compile:
// one cut while only interpreting, whose options now compile, is given the
// snapshot compiling reads.
void Programs::ready_to_compile(KernelSlot& s, KernelRequest& req) {
    if (!worth(*s.program->graph, req)) req.compiler = nullptr;
    if (req.compiler && !s.program->graph->has_snapshot())
        s.program = std::make_shared<const Compiled<double>>(with_snapshot(arena_, *s.program->graph),
                                                             s.program->kernel, s.program->level);
}

// The first request of a kind: its program, interpreted; then, when its
// kernel pays, a stored one adopted or, under COMPILE, a compilation started.
void Programs::build(KernelSlot& s, Want kind, KernelRequest& req) {
    GraphPtr graph = cut(kind);
    if (!worth(*graph, req)) req.compiler = nullptr;
    if (req.compiler) graph = with_snapshot(arena_, *graph);
    s.program = std::make_shared<const Compiled<double>>(std::move(graph));
    if (req.compiler && !adopt(s, kind, req) && req.options.backend == jit::Backend::Compile)
        start(s, kind, req);
}

GraphPtr Programs::cut(Want kind) {
    arena_.seal();
    ProgramBlocks p = derivatives_.blocks(kind);
    // Only compiling (the fingerprint) and drawing read the snapshot of the
    // arena: acquire takes it once it knows the kernel is worth compiling.
    p.extras.snapshot = false;
    // Every node this program reads exists now: the index is not held while
    // the graph, as large as the arena, is made beside it.
    arena_.release_index();
    return make_graph(arena_, std::move(p.blocks), std::move(p.extras), options_.codegen.contract);
}

// The first stored kernel recorded for this kind, program, host and
// code-generation settings, if the compiler adopts it; whether it did.
bool Programs::adopt(KernelSlot& s, Want kind, const KernelRequest& req) const {
    if (objects_.empty()) return false;
    const Graph<double>& graph = *s.program->graph;
    const std::uint64_t digest = fingerprint(graph);
    for (const StoredKernel& k : objects_) {
        // What the file says about an entry only picks it; the compiler
        // decides from what the code's seal binds it to.
        if (k.want != static_cast<std::uint8_t>(kind) || k.digest != digest ||
            k.host != req.compiler->host_identity() || !(k.codegen == req.options.codegen) || k.code.empty())
            continue;
        auto kernel = req.compiler->adopt(k.code, k.symbol, graph, kind, req.options);
        if (!(kernel && *kernel && (*kernel)->entry())) return false;
        s.program = std::make_shared<const Compiled<double>>(s.program->graph, *kernel, k.codegen.codegen_level);
        s.decided = true;
        return true;
    }
    return false;
}

// A compilation of the program at the effective codegen level, replacing any pending one.
void Programs::start(KernelSlot& s, Want kind, const KernelRequest& req) {
    s.pending = req.compiler->compile_async(s.program->graph, kind, req.options);
    s.pending_level = req.options.codegen.codegen_level;
}

// A finished compilation: its kernel replaces the program, unless that runs
// a kernel of at least the same level already. A failure leaves it as it is.
void Programs::collect(KernelSlot& s) {
    // Taken out of the slot first: a future that carries an exception is
    // collected once, not rethrown by every later request of the kind.
    const jit::KernelFuture done = std::move(*s.pending);
    s.pending.reset();
    auto result = done.get();  // an exception carried by the future propagates
    if (!(result && *result && (*result)->entry())) return;
    if (holds_kernel(s.program) && s.program->level >= s.pending_level) return;
    s.program = std::make_shared<const Compiled<double>>(s.program->graph, *result, s.pending_level);
}

// Under ADAPT, once the kind's points reach warm_points: compiled when there
// is a compiler, and in every case no longer waiting.
void Programs::decide(KernelSlot& s, Want kind, const KernelRequest& req) {
    if (req.options.backend != jit::Backend::Adapt || s.decided || s.counted < req.options.warm_points) return;
    if (req.compiler) start(s, kind, req);
    s.decided = true;
}

void Programs::reset() noexcept {
    for (KernelSlot& s : slots_) s = KernelSlot{};
}

// Waits in short slices without the host's lock, taking it back between them
// to let the host act on interrupts (Ctrl-C raises at once, and the
// compilation goes on).
bool Programs::wait_for_kernel(Want kind) {
    constexpr auto slice = std::chrono::milliseconds(20);
    acquire(kind, 0);
    const KernelSlot& slot = slots_[static_cast<std::size_t>(kind)];
    if (slot.pending) {
        if (auto* compiler = process_compiler()) compiler->expedite(*slot.program->graph);
        const jit::KernelFuture pending = *slot.pending;
        for (bool done = false; !done;) {
            without_host_lock([&] { done = pending.wait_for(slice) == std::future_status::ready; });
            if (!done) check_host_interrupts();
        }
    }
    return holds_kernel(acquire(kind, 0));
}

std::vector<StoredKernel> Programs::stored_kernels() const {
    std::vector<StoredKernel> out;
    jit::Compiler* compiler = process_compiler();
    if (!compiler || !compiling(options_)) return out;
    const jit::Codegen codegen = effective_options(options_).codegen;
    for (std::size_t k = 0; k < want_count; ++k) {
        const auto& program = slots_[k].program;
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

}  // namespace kiv::rt
