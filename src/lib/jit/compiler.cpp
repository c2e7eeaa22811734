// The JIT of libkiv.so.1. A background thread per compiler takes queued
// programs, has its compiler process (kiv-jit) turn each into object code,
// seals and caches that object here (the per-user key never leaves this
// process), and links it into a JITDylib of its own, so that dropping the
// kernel drops exactly its code. The LLVM work left in this process runs in the
// gate of llvm_gate.hpp; fork handlers give a child a compiler of its own.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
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

namespace kiv::jit {

namespace detail {
namespace {

constexpr std::uint32_t kMaxLanes = 64;
constexpr std::size_t kMaxCacheFile = std::size_t{1} << 30;

std::unexpected<Failure> fail(errc code, std::string detail) {
    return std::unexpected(Failure{code, std::move(detail)});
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
    KernelImpl(std::shared_ptr<JitState> jit, llvm::orc::JITDylib* dylib, EntryPoint entry,
               std::string symbol, std::vector<std::uint8_t> object)
        : jit_(std::move(jit)), dylib_(dylib), entry_(entry), symbol_(std::move(symbol)),
          object_(std::move(object)) {}
    ~KernelImpl() override {
        LlvmSection llvm;
        if (llvm && dylib_ != nullptr)
            llvm::consumeError(jit_->jit->getExecutionSession().removeJITDylib(*dylib_));
    }
    EntryPoint entry() const noexcept override { return entry_; }
    std::string_view symbol() const noexcept override { return symbol_; }
    std::span<const std::uint8_t> object() const noexcept override { return object_; }

private:
    std::shared_ptr<JitState> jit_;
    llvm::orc::JITDylib* dylib_;
    EntryPoint entry_;
    std::string symbol_;
    std::vector<std::uint8_t> object_;
};

struct Job {
    rt::GraphPtr graph;
    rt::Want want = rt::Want::Value;
    Options options;
    std::promise<Result<KernelPtr>> promise;
};

// Reads a whole regular file of at most `most` bytes without ever blocking on
// what is at the path: a FIFO, a device or a socket is refused like a missing file.
std::optional<std::vector<std::uint8_t>> read_regular_file(const std::filesystem::path& file, std::size_t most) {
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::vector<std::uint8_t> data;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() && st.st_size > 0 &&
              static_cast<std::size_t>(st.st_size) <= most;
    if (ok) {
        data.resize(static_cast<std::size_t>(st.st_size));
        ok = io::read_exactly(fd, data.data(), data.size());
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return data;
}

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
                 std::filesystem::path compiler_process)
        : host_(std::move(host)), jit_(std::move(jit)), keys_(std::move(key_path)),
          process_(std::move(compiler_process), host_.identity) {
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
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        process_.interrupt();
        {
            std::lock_guard join(join_mutex_);
            if (worker_ && worker_->joinable()) worker_->join();
        }
        std::lock_guard lock(mutex_);
        fail_all("the compiler shut down before this compilation ran");
    }

    std::string_view host_identity() const noexcept override { return host_.identity; }

    KernelFuture compile_async(rt::GraphPtr graph, rt::Want want, const Options& options) override {
        Job job{std::move(graph), want, options, {}};
        KernelFuture future = job.promise.get_future().share();
        {
            std::lock_guard lock(mutex_);
            if (!stop_) {
                queue_.push_back(std::move(job));
                // Started on first need, and again in a forked child.
                if (!worker_) worker_ = std::make_unique<std::thread>([this] { run(); });
                cv_.notify_one();
                return future;
            }
        }
        job.promise.set_value(fail(errc::jit_module, "the compiler is shutting down"));
        return future;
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
    // for the worker, which may need the gate and the queue), then, with the
    // gate held, the queue, the key and the compiler process.
    void lock_joins() noexcept { join_mutex_.lock(); }
    void lock_state() noexcept {
        mutex_.lock();
        keys_.before_fork();
        process_.before_fork();
    }
    void unlock_in_parent() noexcept {
        process_.after_fork_in_parent();
        keys_.after_fork();
        mutex_.unlock();
        join_mutex_.unlock();
    }
    void unlock_in_child() noexcept {
        process_.after_fork_in_child();
        keys_.after_fork();
        // Neither the parent's thread nor its compiler process exists here: the
        // compilations they had are lost to this process, and the next request
        // starts a thread and a compiler process of its own.
        (void)worker_.release();
        fail_all("the process forked while this compilation was pending; it goes on in the parent only");
        mutex_.unlock();
        join_mutex_.unlock();
    }

private:
    static bool same_shape(const KernelShape& a, const KernelShape& b) {
        return a.inputs == b.inputs && a.block0 == b.block0 && a.block1 == b.block1 && a.block2 == b.block2;
    }

    // With mutex_ held.
    void fail_all(const char* why) {
        if (running_) running_->promise.set_value(fail(errc::jit_module, why));
        running_.reset();
        for (auto& job : queue_) job.promise.set_value(fail(errc::jit_module, why));
        queue_.clear();
    }

    void run() {
        for (;;) {
            rt::GraphPtr graph;
            rt::Want want = rt::Want::Value;
            Options options;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
                if (stop_) {
                    lock.unlock();
                    process_.close();
                    return;
                }
                running_ = std::move(queue_.front());
                queue_.pop_front();
                graph = running_->graph;
                want = running_->want;
                options = running_->options;
            }
            Result<KernelPtr> result = fail(errc::jit_module, "no graph");
            std::exception_ptr error;
            try {
                if (graph) result = compile(*graph, want, options);
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard lock(mutex_);
            if (!running_) continue;  // failed meanwhile
            if (error)
                running_->promise.set_exception(error);
            else
                running_->promise.set_value(std::move(result));
            running_.reset();
        }
    }

    // Links object code into a fresh JITDylib and looks its entry point up.
    Result<KernelPtr> link(std::span<const std::uint8_t> object, std::string_view symbol,
                           std::vector<std::uint8_t> retained, errc link_failure) {
        LlvmSection llvm;
        if (!llvm) return fail(link_failure, "the process is exiting");
        auto& jit = *jit_->jit;
        std::string name = "kiv.kernel." + std::to_string(jit_->next_dylib.fetch_add(1));
        auto dylib = jit.createJITDylib(name);
        if (!dylib) return fail(link_failure, llvm::toString(dylib.takeError()));
        auto drop = [&] { llvm::consumeError(jit.getExecutionSession().removeJITDylib(*dylib)); };
        auto buffer = llvm::MemoryBuffer::getMemBufferCopy(
            llvm::StringRef(reinterpret_cast<const char*>(object.data()), object.size()), name);
        if (auto err = jit.addObjectFile(*dylib, std::move(buffer))) {
            drop();
            return fail(link_failure, llvm::toString(std::move(err)));
        }
        auto address = jit.lookup(*dylib, llvm::StringRef(symbol.data(), symbol.size()));
        if (!address) {
            drop();
            return fail(link_failure == errc::jit_object ? errc::jit_object : errc::jit_lookup,
                        llvm::toString(address.takeError()));
        }
        auto entry = address->toPtr<EntryPoint>();
        return std::make_shared<const KernelImpl>(jit_, &*dylib, entry, std::string(symbol), std::move(retained));
    }

    struct Plan {
        BuildSettings build;
        std::string context;  // everything the object code and its results depend on
        KernelShape shape;
    };

    // What compiling `g` for `want` with the effective options `o` produces on
    // this host; a sealed object is only ever used where its context equals this.
    Plan plan(const rt::Graph<double>& g, rt::Want want, const Options& o) const {
        Plan p;
        const auto& cg = o.codegen;
        auto& b = p.build;
        b.width = cg.lanes.width_ == 0 ? host_.natural_width : std::min(cg.lanes.width_, kMaxLanes);
        b.libmvec = host_.libmvec != nullptr && (cg.veclib == VecLib::Libmvec || cg.veclib == VecLib::Auto);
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
            put(&op, 1); put(&kind, 1); put(&s.x, 4); put(&s.y, 4); put(&s.z, 4); put(&s.k, 8);
        }
        for (auto r : g.output_registers) put(&r, 4);
        for (auto size : g.block_sizes) put(&size, 8);
        auto inputs = g.input_count();
        put(&inputs, 8);

        p.context = "kiv kernel 2\nllvm " LLVM_VERSION_STRING "\nwant " + std::to_string(static_cast<int>(want)) +
                    "\nfingerprint " + hex64(fp) + "\nsteps " + sha256_hex(steps) +
                    "\nlanes " + std::to_string(b.width) +
                    "\nopt " + std::to_string(static_cast<int>(cg.opt_level)) +
                    "\ncodegen " + std::to_string(static_cast<int>(cg.codegen_level)) +
                    "\nslp " + std::to_string(cg.slp) + "\nloop_vectorize " + std::to_string(cg.loop_vectorize) +
                    "\nveclib " + (b.libmvec ? "libmvec" : "none") + "\ncontract " + std::to_string(cg.contract) +
                    "\n";
        return p;
    }

    std::filesystem::path cache_file(const Options& o, const Plan& p) const {
        return std::filesystem::path(o.cache_dir) / (sha256_hex(p.context + host_.identity) + ".kivobj");
    }

    // A cache hit: a sealed blob of ours, for exactly this program and host.
    std::optional<std::vector<std::uint8_t>> read_cache(const std::filesystem::path& file, const Secret& secret,
                                                        const Plan& p) const {
        auto data = read_regular_file(file, kMaxCacheFile);
        if (!data) return std::nullopt;
        auto parts = open(secret, *data);
        if (!parts || parts->context != p.context || parts->host != host_.identity ||
            parts->symbol != p.build.symbol || !same_shape(parts->shape, p.shape))
            return std::nullopt;
        return data;
    }

    // Temporary file then rename, so a reader never sees half a file.
    static void write_cache(const std::filesystem::path& file, std::span<const std::uint8_t> blob) {
        std::filesystem::path built;
        for (const auto& part : file.parent_path()) {
            built /= part;
            if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return;
        }
        std::string temp = file.string() + ".tmp.XXXXXX";
        int fd = ::mkstemp(temp.data());
        if (fd < 0) return;
        ::fchmod(fd, 0600);
        const bool written = io::write_all(fd, blob.data(), blob.size());
        const bool ok = ::close(fd) == 0 && written;
        if (!ok || ::rename(temp.c_str(), file.c_str()) != 0) ::unlink(temp.c_str());
    }

    // The pass timing report goes where the process's own diagnostics go.
    static void report(std::string_view text) {
        (void)io::write_all(STDERR_FILENO, text);
    }

    Result<KernelPtr> compile(const rt::Graph<double>& g, rt::Want want, const Options& o) {
        if (auto ok = check_program(g); !ok) return std::unexpected(ok.error());
        const Plan p = plan(g, want, o);
        const bool cache = !o.cache_dir.empty();
        const Secret* secret = (o.retain_object || cache) ? keys_.secret() : nullptr;
        std::filesystem::path file;
        if (cache && secret != nullptr) {
            file = cache_file(o, p);
            if (auto blob = read_cache(file, *secret, p)) {
                auto parts = open(*secret, *blob);
                std::vector<std::uint8_t> object(parts->object.begin(), parts->object.end());
                auto kernel = link(object, p.build.symbol,
                                   o.retain_object ? std::move(*blob) : std::vector<std::uint8_t>{}, errc::jit_object);
                if (kernel) return kernel;
                // A cached object that no longer links is compiled afresh below.
            }
        }

        auto object = process_.build(p.build, g);
        if (!object) return std::unexpected(object.error());
        report(object->report);
        std::vector<std::uint8_t> sealed;
        if (secret != nullptr)
            sealed = seal(*secret, SealedParts{p.shape, p.build.symbol, host_.identity, p.context, object->bytes});
        if (!file.empty() && !sealed.empty()) write_cache(file, sealed);
        if (!o.retain_object) sealed.clear();
        return link(object->bytes, p.build.symbol, std::move(sealed), errc::jit_lookup);
    }

    Host host_;
    std::shared_ptr<JitState> jit_;
    KeyStore keys_;
    CompilerProcess process_;  // used by the worker only, but for interrupt()

    std::mutex mutex_;       // queue_, running_, stop_, worker_
    std::mutex join_mutex_;  // two shutdowns at once join the worker once
    std::condition_variable cv_;
    std::deque<Job> queue_;
    std::optional<Job> running_;
    bool stop_ = false;
    std::unique_ptr<std::thread> worker_;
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
        return std::unique_ptr<Compiler>(std::make_unique<CompilerImpl>(std::move(*host), std::move(state),
                                                                        std::move(config.key_path), std::move(process)));
    } catch (const std::exception& e) {
        return fail(errc::jit_target, e.what());
    }
}

}  // namespace detail

Result<std::unique_ptr<Compiler>> Compiler::create() {
    return detail::create_compiler(detail::CompilerConfig{detail::default_key_path(), {}});
}

}  // namespace kiv::jit
