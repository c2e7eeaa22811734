// The JIT of libkiv.so.1. Worker threads, one per processor and each with a
// compiler process (kiv-jit) of its own, take queued programs: one cuts a
// program into pieces (pieces.hpp), any of them has its process turn a piece
// into object code, and the one that built the last piece seals and caches the
// objects here (the per-user key never leaves this process) and links them into
// a JITDylib of their own, so that dropping the kernel drops exactly its code.
// A compilation somebody waits for takes the next free worker. The LLVM work
// left in this process runs in the gate of llvm_gate.hpp; fork handlers give a
// child a compiler of its own.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <variant>

#include <sched.h>

#include <pthread.h>
#include <unistd.h>
#include <openssl/crypto.h>

#include <llvm/Config/llvm-config.h>
#include <llvm/ExecutionEngine/Orc/ExecutionUtils.h>
#include <llvm/ExecutionEngine/Orc/ExecutorProcessControl.h>
#include <llvm/ExecutionEngine/Orc/LLJIT.h>
#include <llvm/ExecutionEngine/Orc/TaskDispatch.h>
#include <llvm/Support/MemoryBuffer.h>

#include "auth.hpp"
#include "codegen.hpp"
#include "compiler_process.hpp"
#include "host.hpp"
#include "internal.hpp"
#include "io/fd.hpp"
#include "kiv/lib/fingerprint.hpp"
#include "llvm_gate.hpp"
#include "object_cache.hpp"
#include "object_check.hpp"
#include "object_set.hpp"
#include "pieces.hpp"

namespace kiv::jit {

namespace detail {
namespace {

constexpr std::uint32_t kMaxLanes = 64;
// Compiler processes beside this one: each holds LLVM and one piece at a time,
// and ends after a while without work (CompilerConfig::idle).
constexpr std::size_t kMostWorkers = 8;

// The processors this process may run on.
std::size_t processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Without vector math a vector kernel calls the math library lane by lane
// through memory, and where those calls are this large a share of the steps
// that costs more than the vector arithmetic saves: a kernel whose width is
// not stated then runs one point at a time. (A 54-step value with 8 calls:
// 52 ns a point at eight lanes, 44 ns at one; 2 calls among 43 steps break even.)
constexpr std::uint64_t kStepsPerCall = 16;

bool library_bound(const rt::Graph<double>& g) {
    std::uint64_t calls = 0;
    for (const auto& s : g.steps) calls += s.kind == rt::detail::StepKind::Plain && calls_library(s.op);
    return calls > 0 && calls * kStepsPerCall >= g.steps.size();
}

// A kernel that runs one point at a time runs all of its code once a point.
// Past about half the last-level cache that code comes from memory, slower
// than the interpreter streams its steps: chained Rosenbrock's Hessian at one
// point, 1.25 million steps (about 12 MB of code), 435 us against the
// interpreter's 541; 2.5 million steps, 4-9 ms against 1.23 ms. Vector
// kernels run each part's code over a tile of blocks and are not bound so.
constexpr std::uint64_t kCodeBytesPerStep = 10;

bool fits_one_point(const rt::Graph<double>& g, const Host& host) {
    return g.steps.size() * kCodeBytesPerStep <= host.last_cache / 2;
}

std::unexpected<Failure> fail(errc code, std::string detail) {
    return std::unexpected(Failure{code, std::move(detail)});
}

// How long a compiler process may make no progress while it starts or builds a piece.
CompilerProcess::Bound progress_bound(const Options& o) {
    const double seconds = o.compile_timeout;
    // Not stated (0), or more than anyone waits (a year): no bound.
    if (!(seconds > 0.0) || seconds > 3.2e7) return CompilerProcess::Bound::max();
    return std::chrono::duration_cast<CompilerProcess::Bound>(std::chrono::duration<double>(seconds));
}

std::string hex64(std::uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

// The JIT itself, shared by the compiler and every kernel it made: a kernel
// may outlive the compiler and must still be able to give back its code.
struct JitState {
    std::unique_ptr<llvm::orc::LLJIT> jit;
    std::atomic<std::uint64_t> next_dylib{0};
    ~JitState() {
        LlvmSection llvm;
        if (!llvm) (void)jit.release();  // the process is exiting: LLVM may be gone already
        jit.reset();
    }
};

class KernelImpl final : public Kernel {
public:
    KernelImpl(std::shared_ptr<JitState> jit, llvm::orc::JITDylib* dylib, EntryPoint entry, EntryPoint last_block,
               std::string symbol, std::vector<std::uint8_t> object)
        : jit_(std::move(jit)), dylib_(dylib), entry_(entry), last_block_(last_block), symbol_(std::move(symbol)),
          object_(std::move(object)) {}
    ~KernelImpl() override {
        LlvmSection llvm;
        if (llvm && dylib_ != nullptr)
            llvm::consumeError(jit_->jit->getExecutionSession().removeJITDylib(*dylib_));
    }
    EntryPoint entry() const noexcept override { return entry_; }
    std::string_view symbol() const noexcept override { return symbol_; }
    std::span<const std::uint8_t> object() const noexcept override { return object_; }
    EntryPoint last_block_entry() const noexcept override { return last_block_; }

private:
    std::shared_ptr<JitState> jit_;
    llvm::orc::JITDylib* dylib_;
    EntryPoint entry_;
    EntryPoint last_block_;
    std::string symbol_;
    std::vector<std::uint8_t> object_;
};

class CompilerImpl;

// Every live compiler, for the fork handlers.
struct Registry {
    std::mutex mutex;
    std::vector<CompilerImpl*> live;
};
Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: fork may run during exit
    return *r;
}

class CompilerImpl final : public Compiler {
public:
    CompilerImpl(Host host, std::shared_ptr<JitState> jit, std::filesystem::path key_path,
                 std::filesystem::path compiler_process, std::size_t workers, std::chrono::milliseconds idle)
        : host_(std::move(host)), machine_(elf_machine(host_.builder.getTargetTriple().str())), jit_(std::move(jit)),
          keys_(std::move(key_path)), executable_(std::move(compiler_process)), most_workers_(workers),
          idle_process_(idle) {
        std::lock_guard lock(registry().mutex);
        registry().live.push_back(this);
    }

    ~CompilerImpl() override {
        {
            std::lock_guard lock(registry().mutex);
            std::erase(registry().live, this);
        }
        shutdown();
    }

    void shutdown() noexcept override {
        std::vector<Worker*> workers;
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
            // No worker is added once stop_ is set.
            for (auto& w : workers_) {
                w->process.interrupt();
                workers.push_back(w.get());
            }
        }
        cv_.notify_all();
        {
            std::lock_guard join(join_mutex_);
            for (auto* w : workers)
                if (w->thread.joinable()) w->thread.join();
        }
        std::lock_guard lock(mutex_);
        fail_all("the compiler shut down before this compilation ran");
    }

    std::string_view host_identity() const noexcept override { return host_.identity; }

    // Asked on every acquisition that may compile, so it never reads the steps.
    bool pays(const rt::Graph<double>& graph, const Options& options) const noexcept override {
        return fits_one_point(graph, host_) || width(graph, options.codegen) > 1;
    }

    KernelFuture compile_async(rt::GraphPtr graph, rt::Want want, const Options& options) override {
        auto job = std::make_shared<Job>();
        job->graph = std::move(graph);
        job->want = want;
        job->options = options;
        KernelFuture future = job->promise.get_future().share();
        {
            std::lock_guard lock(mutex_);
            if (!stop_) {
                jobs_.push_back(std::move(job));
                // Workers start on first need, and again in a forked child.
                grow();
                cv_.notify_all();
                return future;
            }
        }
        job->promise.set_value(fail(errc::jit_module, "the compiler is shutting down"));
        return future;
    }

    void expedite(const rt::Graph<double>& graph) noexcept override {
        std::lock_guard lock(mutex_);
        for (auto& job : jobs_)
            if (job->graph.get() == &graph && job->wanted == 0) job->wanted = ++wanted_;
    }

    Result<KernelPtr> adopt(std::span<const std::uint8_t> code, std::string_view symbol, const rt::Graph<double>& graph,
                            rt::Want want, const Options& options) override {
        try {
            const Secret* secret = keys_.secret();
            if (secret == nullptr) return fail(errc::jit_object, "no usable kernel key, so nothing can be adopted");
            auto parts = open(*secret, code);
            if (!parts) return std::unexpected(parts.error());
            const Plan p = plan(graph, want, options);
            if (parts->context != p.context)
                return fail(errc::jit_object, "the object code was compiled from another program or with other settings");
            if (parts->host != host_.identity) return fail(errc::jit_object, "the object code was compiled for another host");
            if (parts->symbol != p.build.symbol || symbol != p.build.symbol || !same_shape(parts->shape, p.shape))
                return fail(errc::jit_object, "the object code defines another kernel");
            return link(parts->object, p.build.symbol, std::vector<std::uint8_t>(code.begin(), code.end()), errc::jit_object);
        } catch (const std::bad_alloc&) {
            return fail(errc::jit_object, "out of memory");
        }
    }

    // Fork handlers, in this order around fork(): joins first (a join waits
    // for the workers, which may need the gate and the queue), then, with the
    // gate held, the queue, the key and the compiler processes.
    void lock_joins() noexcept { join_mutex_.lock(); }
    void lock_state() noexcept {
        mutex_.lock();
        keys_.before_fork();
        for (auto& w : workers_) w->process.before_fork();
    }
    void unlock_in_parent() noexcept {
        for (auto& w : workers_) w->process.after_fork_in_parent();
        keys_.after_fork();
        mutex_.unlock();
        join_mutex_.unlock();
    }
    void unlock_in_child() noexcept {
        // Neither the parent's threads nor its compiler processes exist here:
        // the compilations they had are lost to this process, and the next
        // request starts workers of its own. Their records are left as they
        // are, never destroyed, and so is the condition variable the parent's
        // threads waited on, which no thread here could ever be woken from.
        for (auto& w : workers_) {
            w->process.after_fork_in_child();
            (void)w.release();
        }
        workers_.clear();
        idle_ = 0;
        new (&cv_) std::condition_variable;
        keys_.after_fork();
        fail_all("the process forked while this compilation was pending; it goes on in the parent only");
        mutex_.unlock();
        join_mutex_.unlock();
    }

private:
    struct Plan {
        BuildSettings build;
        std::string context;  // everything the object code and its results depend on
        KernelShape shape;
    };

    // One compilation: prepared by one worker (checked, looked up in the cache,
    // cut into pieces), then its pieces built by any, then linked by the one
    // that built the last piece.
    struct Job {
        rt::GraphPtr graph;
        rt::Want want = rt::Want::Value;
        Options options;
        std::promise<Result<KernelPtr>> promise;
        std::uint64_t wanted = 0;  // when somebody began to wait for it; 0: nobody has

        bool taken = false;     // a worker prepares it
        bool prepared = false;  // the fields below are set and no longer change
        Plan plan;
        std::optional<ProgramCut> cut;
        const Secret* secret = nullptr;
        std::string cache;  // the name of its file in the object cache, if it has one
        std::optional<Result<KernelPtr>> outcome;  // known without building anything

        std::size_t next = 0, running = 0, built = 0;
        std::vector<std::vector<std::uint8_t>> objects;
        std::vector<std::string> reports;
        std::optional<Failure> failure;
        std::exception_ptr error;
        bool linking = false;
    };
    using JobPtr = std::shared_ptr<Job>;

    struct Worker {
        Worker(const std::filesystem::path& executable, const std::string& identity)
            : process(executable, identity) {}
        CompilerProcess process;  // used by its thread only, but for interrupt() and fork
        std::thread thread;
    };

    struct Task {
        JobPtr job;
        std::size_t piece = 0;
        bool prepare = false;
    };

    static bool same_shape(const KernelShape& a, const KernelShape& b) {
        return a.inputs == b.inputs && a.block0 == b.block0 && a.block1 == b.block1 && a.block2 == b.block2;
    }

    // With mutex_ held.
    void fail_all(const char* why) {
        for (auto& job : jobs_) job->promise.set_value(fail(errc::jit_module, why));
        jobs_.clear();
    }

    // With mutex_ held: whether a job has something for a worker to do.
    static bool has_work(const Job& j) {
        if (!j.taken) return true;
        return j.prepared && !j.outcome && !j.failure && !j.error && j.next < j.cut->piece_count();
    }

    // With mutex_ held: the compilations somebody waits for first, in the order
    // they were wanted, then the others in the order they were asked for.
    Job* next_job() const {
        Job* best = nullptr;
        for (const auto& j : jobs_) {
            if (!has_work(*j)) continue;
            if (best == nullptr || (j->wanted != 0 && (best->wanted == 0 || j->wanted < best->wanted)))
                best = j.get();
        }
        return best;
    }

    std::optional<Task> take() {
        Job* j = next_job();
        if (j == nullptr) return std::nullopt;
        for (auto& job : jobs_) {
            if (job.get() != j) continue;
            if (!j->taken) {
                j->taken = true;
                return Task{job, 0, true};
            }
            ++j->running;
            return Task{job, j->next++, false};
        }
        return std::nullopt;
    }

    // With mutex_ held: one more worker when there is work and nobody idle to do it.
    void grow() {
        if (stop_ || idle_ > 0 || workers_.size() >= most_workers_ || next_job() == nullptr) return;
        auto& w = *workers_.emplace_back(std::make_unique<Worker>(executable_, host_.identity));
        w.thread = std::thread([this, &w] { work(w); });
    }

    void work(Worker& w) {
        std::unique_lock lock(mutex_);
        for (;;) {
            std::optional<Task> task;
            auto ready = [&] { return stop_ || (task = take()).has_value(); };
            ++idle_;
            if (!cv_.wait_for(lock, idle_process_, ready)) {
                // Nothing to do for a while: the compiler process and the memory
                // it holds go, and the next piece starts another.
                lock.unlock();
                w.process.close();
                lock.lock();
                cv_.wait(lock, ready);
            }
            --idle_;
            if (stop_) break;
            grow();
            Job& job = *task->job;
            lock.unlock();
            if (task->prepare) {
                auto outcome = prepare(job);
                lock.lock();
                job.prepared = true;
                job.outcome = std::move(outcome.first);
                job.error = outcome.second;
                if (job.cut) {
                    job.objects.resize(job.cut->piece_count());
                    job.reports.resize(job.cut->piece_count());
                    grow();
                    cv_.notify_all();
                }
            } else {
                std::exception_ptr error;
                Result<ObjectCode> object = fail(errc::jit_module, "not built");
                try {
                    object = w.process.build(job.plan.build, job.cut->layout(), job.cut->piece(*job.graph, task->piece),
                                             progress_bound(job.options));
                } catch (...) {
                    error = std::current_exception();
                }
                lock.lock();
                --job.running;
                if (error) {
                    job.error = error;
                } else if (object) {
                    job.objects[task->piece] = std::move(object->bytes);
                    job.reports[task->piece] = std::move(object->report);
                    ++job.built;
                } else if (!job.failure) {
                    job.failure = object.error();
                }
            }
            if (finished(job)) {
                job.linking = true;
                lock.unlock();
                auto result = complete(job);
                lock.lock();
                settle(task->job, std::move(result));
            }
        }
        lock.unlock();
        w.process.close();
    }

    // With mutex_ held: whether nothing more is to be built for a job.
    static bool finished(const Job& j) {
        if (!j.prepared || j.linking) return false;
        if (j.outcome || j.error) return j.running == 0;
        return j.running == 0 && (j.failure || j.built == j.cut->piece_count());
    }

    // With mutex_ held: delivers the result, unless a fork or a shutdown failed
    // the job meanwhile.
    void settle(const JobPtr& job, std::variant<Result<KernelPtr>, std::exception_ptr> result) {
        auto at = std::find(jobs_.begin(), jobs_.end(), job);
        if (at == jobs_.end()) return;
        if (auto* error = std::get_if<std::exception_ptr>(&result))
            job->promise.set_exception(*error);
        else
            job->promise.set_value(std::move(std::get<Result<KernelPtr>>(result)));
        jobs_.erase(at);
    }

    // Links object code into a fresh JITDylib and looks its entry point up.
    Result<KernelPtr> link(std::span<const std::uint8_t> code, std::string_view symbol,
                           std::vector<std::uint8_t> retained, errc link_failure) {
        auto objects = unpack_objects(code);
        if (!objects) return fail(link_failure, "the object code is not a set of objects");
        const errc refused = link_failure == errc::jit_object ? errc::jit_object : errc::jit_module;
        for (const auto& object : *objects)
            if (auto problem = check_object(object, symbol, machine_)) return fail(refused, *problem);
        LlvmSection llvm;
        if (!llvm) return fail(link_failure, "the process is exiting");
        auto& jit = *jit_->jit;
        std::string name = "kiv.kernel." + std::to_string(jit_->next_dylib.fetch_add(1));
        auto dylib = jit.createJITDylib(name);
        if (!dylib) return fail(link_failure, llvm::toString(dylib.takeError()));
        auto drop = [&] { llvm::consumeError(jit.getExecutionSession().removeJITDylib(*dylib)); };
        for (const auto& object : *objects) {
            auto buffer = llvm::MemoryBuffer::getMemBufferCopy(
                llvm::StringRef(reinterpret_cast<const char*>(object.data()), object.size()), name);
            if (auto err = jit.addObjectFile(*dylib, std::move(buffer))) {
                drop();
                return fail(link_failure, llvm::toString(std::move(err)));
            }
        }
        auto address = jit.lookup(*dylib, llvm::StringRef(symbol.data(), symbol.size()));
        if (!address) {
            drop();
            return fail(link_failure == errc::jit_object ? errc::jit_object : errc::jit_lookup,
                        llvm::toString(address.takeError()));
        }
        auto entry = address->toPtr<EntryPoint>();
        // The entry point of the last block alone, where the code has one (code
        // compiled before kiv had it has none): looked up weakly, so that its
        // absence is no error.
        EntryPoint last_block = nullptr;
        {
            const auto name = jit.mangleAndIntern(last_block_symbol(symbol));
            auto found = jit.getExecutionSession().lookup(
                llvm::orc::makeJITDylibSearchOrder(&*dylib),
                llvm::orc::SymbolLookupSet(name, llvm::orc::SymbolLookupFlags::WeaklyReferencedSymbol));
            if (!found)
                llvm::consumeError(found.takeError());
            else if (auto it = found->find(name); it != found->end())
                last_block = it->second.getAddress().toPtr<EntryPoint>();
        }
        return std::make_shared<const KernelImpl>(jit_, &*dylib, entry, last_block, std::string(symbol),
                                                  std::move(retained));
    }

    bool vector_math(const Codegen& cg) const noexcept {
        return host_.libmvec != nullptr && (cg.veclib == VecLib::Libmvec || cg.veclib == VecLib::Auto);
    }

    // The lanes of the kernel: as stated, else the host's natural width, or
    // one point at a time for a program of library calls without vector math
    // whose code fits the cache.
    std::uint32_t width(const rt::Graph<double>& g, const Codegen& cg) const noexcept {
        if (cg.lanes.width_ != 0) return std::min(cg.lanes.width_, kMaxLanes);
        return !vector_math(cg) && fits_one_point(g, host_) && library_bound(g) ? 1 : host_.natural_width;
    }

    // What compiling `g` for `want` with the effective options `o` produces on
    // this host; a sealed object is only ever used where its context equals this.
    Plan plan(const rt::Graph<double>& g, rt::Want want, const Options& o) const {
        Plan p;
        const auto& cg = o.codegen;
        auto& b = p.build;
        b.libmvec = vector_math(cg);
        b.width = width(g, cg);
        // A graph file may carry any byte for a level: past O3 is O3.
        b.opt_level = std::min(cg.opt_level, Level::O3);
        b.codegen_level = std::min(cg.codegen_level, Level::O3);
        b.slp = cg.slp;
        b.loop_vectorize = cg.loop_vectorize;
        b.time_passes = o.time_passes;
        const std::uint64_t fp = rt::fingerprint(g);
        b.symbol = "kiv_kernel_" + hex64(fp);
        p.shape = {g.input_count(), g.block_sizes[0], g.block_sizes[1], g.block_sizes[2]};

        // The fingerprint names the program; the steps themselves are what is
        // compiled, so they are hashed too rather than trusting the two to agree.
        std::string steps;
        steps.reserve(g.steps.size() * 22 + g.output_registers.size() * 4 + 64);
        auto put = [&](const void* p, std::size_t n) { steps.append(static_cast<const char*>(p), n); };
        for (const auto& s : g.steps) {
            auto op = static_cast<std::uint8_t>(s.op);
            auto kind = static_cast<std::uint8_t>(s.kind);
            // A constant as its operand fields zero and its value apart, the
            // form in which kernels stored earlier were sealed.
            const bool constant = s.kind == rt::detail::StepKind::Plain && s.op == rt::Op::constant;
            const std::uint32_t y = constant ? 0 : s.y, z = constant ? 0 : s.z;
            const double k = constant ? s.constant() : 0.0;
            put(&op, 1); put(&kind, 1); put(&s.x, 4); put(&y, 4); put(&z, 4); put(&k, 8);
        }
        for (auto r : g.output_registers) put(&r, 4);
        for (auto size : g.block_sizes) put(&size, 8);
        auto inputs = g.input_count();
        put(&inputs, 8);

        p.context = "kiv kernel 3\nllvm " LLVM_VERSION_STRING "\nwant " + std::to_string(static_cast<int>(want)) +
                    "\nfingerprint " + hex64(fp) + "\nsteps " + sha256_hex(steps) +
                    "\nlanes " + std::to_string(b.width) +
                    "\nopt " + std::to_string(static_cast<int>(cg.opt_level)) +
                    "\ncodegen " + std::to_string(static_cast<int>(cg.codegen_level)) +
                    "\nslp " + std::to_string(cg.slp) + "\nloop_vectorize " + std::to_string(cg.loop_vectorize) +
                    "\nveclib " + (b.libmvec ? "libmvec" : "none") + "\ncontract " + std::to_string(cg.contract) +
                    "\n";
        return p;
    }

    std::string cache_name(const Plan& p) const { return sha256_hex(p.context + host_.identity) + ".kivobj"; }

    // A cache hit: a sealed blob of ours, for exactly this program and host.
    std::optional<std::vector<std::uint8_t>> read_cache(const ObjectCache& cache, const std::string& name,
                                                        const Secret& secret, const Plan& p) const {
        auto data = cache.read(name);
        if (!data) return std::nullopt;
        auto parts = open(secret, *data);
        if (!parts || parts->context != p.context || parts->host != host_.identity ||
            parts->symbol != p.build.symbol || !same_shape(parts->shape, p.shape))
            return std::nullopt;
        return data;
    }

    // The pass timing report goes where the process's own diagnostics go.
    static void report(std::string_view text) {
        (void)io::write_all(STDERR_FILENO, text);
    }

    // Checks the program, looks it up in the cache and cuts it into pieces; a
    // result when nothing is left to build.
    std::pair<std::optional<Result<KernelPtr>>, std::exception_ptr> prepare(Job& j) {
        try {
            if (!j.graph) return {fail(errc::jit_module, "no graph"), nullptr};
            const auto& g = *j.graph;
            if (auto ok = check_program(g); !ok) return {std::unexpected(ok.error()), nullptr};
            j.plan = plan(g, j.want, j.options);
            const bool cache = !j.options.cache_dir.empty();
            j.secret = (j.options.retain_object || cache) ? keys_.secret() : nullptr;
            if (cache && j.secret != nullptr) {
                j.cache = cache_name(j.plan);
                auto dir = ObjectCache::open(j.options.cache_dir, false);
                if (auto blob = dir ? read_cache(*dir, j.cache, *j.secret, j.plan) : std::nullopt) {
                    auto parts = open(*j.secret, *blob);
                    std::vector<std::uint8_t> code(parts->object.begin(), parts->object.end());
                    auto kernel = link(code, j.plan.build.symbol,
                                       j.options.retain_object ? std::move(*blob) : std::vector<std::uint8_t>{},
                                       errc::jit_object);
                    if (kernel) return {std::move(kernel), nullptr};
                    // A cached object that no longer links is compiled afresh.
                }
            }
            j.cut.emplace(g, j.plan.build.width);
            return {std::nullopt, nullptr};
        } catch (...) {
            return {std::nullopt, std::current_exception()};
        }
    }

    // The kernel of a job nothing more is built for: its objects sealed, cached and linked.
    std::variant<Result<KernelPtr>, std::exception_ptr> complete(Job& j) {
        try {
            if (j.error) return j.error;
            if (j.outcome) return std::move(*j.outcome);
            if (j.failure) return Result<KernelPtr>(std::unexpected(*j.failure));
            for (const auto& r : j.reports) report(r);
            const auto& p = j.plan;
            auto code = pack_objects(j.objects);
            std::vector<std::uint8_t> sealed;
            if (j.secret != nullptr)
                sealed = seal(*j.secret, SealedParts{p.shape, p.build.symbol, host_.identity, p.context, code});
            const bool retain = j.options.retain_object;
            auto kernel = link(code, p.build.symbol, retain ? std::move(sealed) : std::vector<std::uint8_t>{},
                               errc::jit_lookup);
            // Only code that passed its checks and linked goes where later
            // processes would take it without compiling.
            const std::span<const std::uint8_t> keep = kernel && retain ? (*kernel)->object() : sealed;
            if (kernel && !j.cache.empty() && !keep.empty())
                if (auto dir = ObjectCache::open(j.options.cache_dir, true)) dir->write(j.cache, keep);
            return kernel;
        } catch (...) {
            return std::current_exception();
        }
    }

    Host host_;
    const std::uint16_t machine_;  // of the objects it links
    std::shared_ptr<JitState> jit_;
    KeyStore keys_;
    const std::filesystem::path executable_;
    const std::size_t most_workers_;
    const std::chrono::milliseconds idle_process_;

    std::mutex mutex_;       // everything below
    std::mutex join_mutex_;  // two shutdowns at once join the workers once
    std::condition_variable cv_;
    std::vector<JobPtr> jobs_;  // in the order they were asked for, until delivered
    std::uint64_t wanted_ = 0;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::size_t idle_ = 0;
    bool stop_ = false;
};

void before_fork() {
    Registry& r = registry();
    r.mutex.lock();
    for (auto* c : r.live) c->lock_joins();
    hold_llvm_gate();
    for (auto* c : r.live) c->lock_state();
}

void after_fork_in_parent() {
    Registry& r = registry();
    for (auto* c : r.live) c->unlock_in_parent();
    release_llvm_gate();
    r.mutex.unlock();
}

void after_fork_in_child() {
    Registry& r = registry();
    for (auto* c : r.live) c->unlock_in_child();
    release_llvm_gate();
    r.mutex.unlock();
}

Result<std::unique_ptr<llvm::orc::LLJIT>> make_jit(Host& host) {
    // Every task of the JIT runs on the thread that asked for it, inside the gate.
    auto control = llvm::orc::SelfExecutorProcessControl::Create(
        nullptr, std::make_unique<llvm::orc::InPlaceTaskDispatcher>());
    if (!control) return fail(errc::jit_target, llvm::toString(control.takeError()));
    auto jit = llvm::orc::LLJITBuilder()
                   .setExecutorProcessControl(std::move(*control))
                   .setJITTargetMachineBuilder(host.builder)
                   .setPlatformSetUp(llvm::orc::setUpInactivePlatform)
                   .create();
    if (!jit) return fail(errc::jit_target, llvm::toString(jit.takeError()));
    auto& session = (*jit)->getExecutionSession();
    // Link failures come back as values; nothing is printed.
    session.setErrorReporter([](llvm::Error e) { llvm::consumeError(std::move(e)); });
    auto process = (*jit)->getProcessSymbolsJITDylib();
    if (!process) return fail(errc::jit_target, "the JIT cannot see this process's symbols");
    if (host.libmvec != nullptr) {
        auto gen = llvm::orc::DynamicLibrarySearchGenerator::Load("libmvec.so.1",
                                                                   (*jit)->getDataLayout().getGlobalPrefix());
        if (gen)
            process->addGenerator(std::move(*gen));
        else {
            llvm::consumeError(gen.takeError());
            host.libmvec = nullptr;
        }
    }
    // The lane loops of vector kernels live in this library, which may
    // have been loaded privately: define them by address.
    llvm::orc::SymbolMap lanes;
    for (const auto& f : lane_functions())
        lanes[session.intern(lane_symbol(f.name))] = {llvm::orc::ExecutorAddr::fromPtr(f.apply),
                                                      llvm::JITSymbolFlags::Exported | llvm::JITSymbolFlags::Callable};
    if (auto err = process->define(llvm::orc::absoluteSymbols(std::move(lanes))))
        return fail(errc::jit_target, llvm::toString(std::move(err)));
    return std::move(*jit);
}

}  // namespace

Result<std::unique_ptr<Compiler>> create_compiler(CompilerConfig config) {
    try {
        // Background threads may still be sealing kernels while the process
        // exits: libcrypto must not tear itself down under them.
        static const bool crypto = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
        (void)crypto;
        auto state = std::make_shared<JitState>();
        std::optional<Host> host;
        {
            LlvmSection llvm;
            if (!llvm) return fail(errc::jit_target, "the process is exiting");
            auto detected = detect_host();
            if (!detected) return std::unexpected(detected.error());
            auto jit = make_jit(*detected);
            if (!jit) return std::unexpected(jit.error());
            state->jit = std::move(*jit);
            host.emplace(std::move(*detected));
        }
        // Now that LLVM has made its static objects: see llvm_gate.hpp.
        close_llvm_gate_at_exit();
        static std::once_flag forks;
        std::call_once(forks, [] { ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
        auto process = config.compiler_process.empty() ? default_compiler_process() : config.compiler_process;
        const std::size_t workers = config.workers != 0 ? config.workers : std::min(processors(), kMostWorkers);
        return std::unique_ptr<Compiler>(std::make_unique<CompilerImpl>(
            std::move(*host), std::move(state), std::move(config.key_path), std::move(process), workers,
            config.idle));
    } catch (const std::exception& e) {
        return fail(errc::jit_target, e.what());
    }
}

}  // namespace detail

Result<std::unique_ptr<Compiler>> Compiler::create() {
    return detail::create_compiler(detail::CompilerConfig{detail::default_key_path(), {}});
}

}  // namespace kiv::jit
