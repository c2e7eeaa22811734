// The LLVM JIT of libkiv.so.1. One background thread compiles queued programs
// into object code with a TargetMachine of this host, then links that object
// into a JITDylib of its own, so that dropping the kernel drops exactly its code.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/crypto.h>

#include <llvm/Analysis/CGSCCPassManager.h>
#include <llvm/Analysis/LoopAnalysisManager.h>
#include <llvm/Analysis/TargetLibraryInfo.h>
#include <llvm/Config/llvm-config.h>
#include <llvm/ExecutionEngine/Orc/ExecutionUtils.h>
#include <llvm/ExecutionEngine/Orc/JITTargetMachineBuilder.h>
#include <llvm/ExecutionEngine/Orc/LLJIT.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/PassTimingInfo.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Pass.h>
#include <llvm/Passes/PassBuilder.h>
#include <llvm/Passes/StandardInstrumentations.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/TargetSelect.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Target/TargetMachine.h>

#include "auth.hpp"
#include "codegen.hpp"
#include "internal.hpp"
#include "kiv/lib/fingerprint.hpp"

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

llvm::CodeGenOptLevel codegen_level(Level l) {
    switch (l) {
        case Level::O0: return llvm::CodeGenOptLevel::None;
        case Level::O1: return llvm::CodeGenOptLevel::Less;
        case Level::O2: return llvm::CodeGenOptLevel::Default;
        default: return llvm::CodeGenOptLevel::Aggressive;
    }
}

llvm::OptimizationLevel ir_level(Level l) {
    switch (l) {
        case Level::O0: return llvm::OptimizationLevel::O0;
        case Level::O1: return llvm::OptimizationLevel::O1;
        case Level::O2: return llvm::OptimizationLevel::O2;
        default: return llvm::OptimizationLevel::O3;
    }
}

// The JIT itself, shared by the compiler and every kernel it made: a kernel
// may outlive the compiler (it is destroyed at process exit) and must still be
// able to give back its code.
struct JitState {
    std::unique_ptr<llvm::orc::LLJIT> jit;
    std::atomic<std::uint64_t> next_dylib{0};
};

class KernelImpl final : public Kernel {
public:
    KernelImpl(std::shared_ptr<JitState> jit, llvm::orc::JITDylib* dylib, EntryPoint entry,
               std::string symbol, std::vector<std::uint8_t> object)
        : jit_(std::move(jit)), dylib_(dylib), entry_(entry), symbol_(std::move(symbol)),
          object_(std::move(object)) {}
    ~KernelImpl() override {
        if (dylib_ != nullptr)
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

struct Host {
    explicit Host(llvm::orc::JITTargetMachineBuilder b) : builder(std::move(b)) {}
    llvm::orc::JITTargetMachineBuilder builder;
    std::string identity;
    std::string cpu, features;
    bool avx512 = false, avx2 = false, avx = false, x86_64 = false;
    std::uint32_t natural_width = 2;
    void* libmvec = nullptr;  // dlopen handle, kept for the life of the process
};

bool has_feature(const llvm::SubtargetFeatures& f, std::string_view name) {
    for (const auto& s : f.getFeatures())
        if (s.size() == name.size() + 1 && s[0] == '+' && std::string_view(s).substr(1) == name) return true;
    return false;
}

struct Job {
    rt::GraphPtr graph;
    Options options;
    std::promise<Result<KernelPtr>> promise;
};

class CompilerImpl final : public Compiler {
public:
    CompilerImpl(Host host, std::shared_ptr<JitState> jit, std::filesystem::path key_path)
        : host_(std::move(host)), jit_(std::move(jit)), keys_(std::move(key_path)) {
        worker_ = std::thread([this] { run(); });
    }

    ~CompilerImpl() override { shutdown(); }

    void shutdown() noexcept override {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        {
            std::lock_guard join(join_mutex_);
            if (worker_.joinable()) worker_.join();
        }
        std::lock_guard lock(mutex_);
        for (auto& job : queue_)
            job.promise.set_value(fail(errc::jit_module, "the compiler shut down before this compilation ran"));
        queue_.clear();
    }

    std::string_view host_identity() const noexcept override { return host_.identity; }

    KernelFuture compile_async(rt::GraphPtr graph, const Options& options) override {
        Job job{std::move(graph), options, {}};
        KernelFuture future = job.promise.get_future().share();
        {
            std::lock_guard lock(mutex_);
            if (!stop_) {
                queue_.push_back(std::move(job));
                cv_.notify_one();
                return future;
            }
        }
        job.promise.set_value(fail(errc::jit_module, "the compiler is shutting down"));
        return future;
    }

    Result<KernelPtr> adopt(std::span<const std::uint8_t> code, std::string_view symbol,
                            KernelShape shape) override {
        try {
            const Secret* secret = keys_.secret();
            if (secret == nullptr) return fail(errc::jit_object, "no usable kernel key, so nothing can be adopted");
            auto parts = open(*secret, code);
            if (!parts) return std::unexpected(parts.error());
            if (parts->symbol != symbol) return fail(errc::jit_object, "the object code defines another symbol");
            if (!same_shape(parts->shape, shape))
                return fail(errc::jit_object, "the object code was compiled for another kernel shape");
            if (parts->host != host_.identity) return fail(errc::jit_object, "the object code was compiled for another host");
            return link(parts->object, parts->symbol, std::vector<std::uint8_t>(code.begin(), code.end()),
                        errc::jit_object);
        } catch (const std::bad_alloc&) {
            return fail(errc::jit_object, "out of memory");
        }
    }

private:
    static bool same_shape(const KernelShape& a, const KernelShape& b) {
        return a.inputs == b.inputs && a.block0 == b.block0 && a.block1 == b.block1 && a.block2 == b.block2;
    }

    void run() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
                if (stop_) return;
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            try {
                auto result = job.graph ? compile(*job.graph, job.options)
                                        : Result<KernelPtr>(fail(errc::jit_module, "no graph"));
                job.promise.set_value(std::move(result));
            } catch (...) {
                job.promise.set_exception(std::current_exception());
            }
        }
    }

    // Links object code into a fresh JITDylib and looks its entry point up.
    Result<KernelPtr> link(std::span<const std::uint8_t> object, std::string_view symbol,
                           std::vector<std::uint8_t> retained, errc link_failure) {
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
        std::uint32_t width;
        bool libmvec;
        std::string symbol;
        std::string context;  // everything the object code depends on
        KernelShape shape;
    };

    Plan plan(const rt::Graph<double>& g, const Options& o) const {
        Plan p;
        const auto& cg = o.codegen;
        p.width = cg.lanes.width_ == 0 ? host_.natural_width : std::min(cg.lanes.width_, kMaxLanes);
        p.libmvec = host_.libmvec != nullptr && (cg.veclib == VecLib::Libmvec || cg.veclib == VecLib::Auto);
        const std::uint64_t fp = rt::fingerprint(g);
        p.symbol = "kiv_kernel_" + hex64(fp);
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
        for (auto b : g.block_sizes) put(&b, 8);
        auto inputs = g.input_count();
        put(&inputs, 8);

        p.context = "kiv kernel 1\nllvm " LLVM_VERSION_STRING "\nfingerprint " + hex64(fp) +
                    "\nsteps " + sha256_hex(steps) + "\nlanes " + std::to_string(p.width) +
                    "\nopt " + std::to_string(static_cast<int>(cg.opt_level)) +
                    "\ncodegen " + std::to_string(static_cast<int>(cg.codegen_level)) +
                    "\nslp " + std::to_string(cg.slp) + "\nloop_vectorize " + std::to_string(cg.loop_vectorize) +
                    "\nveclib " + (p.libmvec ? "libmvec" : "none") + "\ncontract " + std::to_string(cg.contract) +
                    "\n";
        return p;
    }

    std::vector<std::uint8_t> seal_object(const Secret& secret, const Plan& p, std::span<const std::uint8_t> object) {
        return seal(secret, SealedParts{p.shape, p.symbol, host_.identity, p.context, object});
    }

    std::filesystem::path cache_file(const Options& o, const Plan& p) const {
        return std::filesystem::path(o.cache_dir) / (sha256_hex(p.context + host_.identity) + ".kivobj");
    }

    // A cache hit: a sealed blob of ours, for exactly this program and host.
    std::optional<std::vector<std::uint8_t>> read_cache(const std::filesystem::path& file, const Secret& secret,
                                                        const Plan& p) const {
        int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        std::vector<std::uint8_t> data;
        struct stat st {};
        bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
                  st.st_size > 0 && static_cast<std::size_t>(st.st_size) <= kMaxCacheFile;
        if (ok) {
            data.resize(static_cast<std::size_t>(st.st_size));
            std::size_t got = 0;
            while (got < data.size()) {
                ssize_t r = ::read(fd, data.data() + got, data.size() - got);
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) break;
                got += static_cast<std::size_t>(r);
            }
            ok = got == data.size();
        }
        ::close(fd);
        if (!ok) return std::nullopt;
        auto parts = open(secret, data);
        if (!parts || parts->context != p.context || parts->host != host_.identity || parts->symbol != p.symbol ||
            !same_shape(parts->shape, p.shape))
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
        const std::uint8_t* at = blob.data();
        std::size_t left = blob.size();
        bool ok = true;
        while (left > 0) {
            ssize_t w = ::write(fd, at, left);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            at += w;
            left -= static_cast<std::size_t>(w);
        }
        ok = ::close(fd) == 0 && ok;
        if (!ok || ::rename(temp.c_str(), file.c_str()) != 0) ::unlink(temp.c_str());
    }

    Result<KernelPtr> compile(const rt::Graph<double>& g, const Options& o) {
        if (auto ok = check_program(g); !ok) return std::unexpected(ok.error());
        const Plan p = plan(g, o);
        const bool cache = !o.cache_dir.empty();
        const Secret* secret = (o.retain_object || cache) ? keys_.secret() : nullptr;
        std::filesystem::path file;
        if (cache && secret != nullptr) {
            file = cache_file(o, p);
            if (auto blob = read_cache(file, *secret, p)) {
                auto parts = open(*secret, *blob);
                std::vector<std::uint8_t> object(parts->object.begin(), parts->object.end());
                auto kernel = link(object, p.symbol, o.retain_object ? std::move(*blob) : std::vector<std::uint8_t>{},
                                   errc::jit_object);
                if (kernel) return kernel;
                // A cached object that no longer links is compiled afresh below.
            }
        }

        auto object = build_object(g, o, p);
        if (!object) return std::unexpected(object.error());
        std::vector<std::uint8_t> sealed;
        if (secret != nullptr) sealed = seal_object(*secret, p, *object);
        if (!file.empty() && !sealed.empty()) write_cache(file, sealed);
        if (!o.retain_object) sealed.clear();
        return link(*object, p.symbol, std::move(sealed), errc::jit_lookup);
    }

    Result<std::vector<std::uint8_t>> build_object(const rt::Graph<double>& g, const Options& o, const Plan& p) {
        const auto& cg = o.codegen;
        auto builder = host_.builder;
        builder.setCodeGenOptLevel(codegen_level(cg.codegen_level));
        builder.setRelocationModel(llvm::Reloc::PIC_);
        builder.setCodeModel(llvm::CodeModel::Small);
        // Fuse only what the program fuses (llvm.fma); never a mul and an add on our behalf.
        builder.getOptions().AllowFPOpFusion = llvm::FPOpFusion::Strict;
        auto tm = builder.createTargetMachine();
        if (!tm) return fail(errc::jit_target, llvm::toString(tm.takeError()));

        llvm::LLVMContext context;
        auto module = std::make_unique<llvm::Module>("kiv", context);
        module->setTargetTriple((*tm)->getTargetTriple().str());
        module->setDataLayout((*tm)->createDataLayout());

        EmitSettings settings;
        settings.width = p.width;
        settings.libmvec = p.libmvec;
        settings.avx512 = host_.avx512;
        settings.avx2 = host_.avx2;
        settings.avx = host_.avx;
        settings.cpu = host_.cpu;
        settings.features = host_.features;
        void* mvec = host_.libmvec;
        emit_kernel(*module, g, p.symbol, settings, [mvec](std::string_view name) {
            return mvec != nullptr && ::dlsym(mvec, std::string(name).c_str()) != nullptr;
        });

        std::string problems;
        llvm::raw_string_ostream problem_stream(problems);
        if (llvm::verifyModule(*module, &problem_stream)) return fail(errc::jit_verify, problems);

        // Pass timing is a process-wide switch in LLVM; compilations run on this
        // one thread, so it is set for exactly this compilation.
        llvm::TimePassesIsEnabled = o.time_passes;
        struct Reset {
            ~Reset() { llvm::TimePassesIsEnabled = false; }
        } reset;
        {
            llvm::LoopAnalysisManager lam;
            llvm::FunctionAnalysisManager fam;
            llvm::CGSCCAnalysisManager cgam;
            llvm::ModuleAnalysisManager mam;
            llvm::PassInstrumentationCallbacks pic;
            llvm::StandardInstrumentations si(context, false);
            si.registerCallbacks(pic, &mam);
            llvm::PipelineTuningOptions tuning;
            tuning.SLPVectorization = cg.slp;
            tuning.LoopVectorization = cg.loop_vectorize;
            llvm::PassBuilder pb(tm->get(), tuning, std::nullopt, &pic);

            llvm::TargetLibraryInfoImpl tlii((*tm)->getTargetTriple());
            if (p.libmvec)
                tlii.addVectorizableFunctionsFromVecLib(llvm::TargetLibraryInfoImpl::LIBMVEC_X86,
                                                        (*tm)->getTargetTriple());
            fam.registerPass([&] { return llvm::TargetLibraryAnalysis(tlii); });
            pb.registerModuleAnalyses(mam);
            pb.registerCGSCCAnalyses(cgam);
            pb.registerFunctionAnalyses(fam);
            pb.registerLoopAnalyses(lam);
            pb.crossRegisterProxies(lam, fam, cgam, mam);
            auto level = ir_level(cg.opt_level);
            llvm::ModulePassManager mpm = level == llvm::OptimizationLevel::O0
                                              ? pb.buildO0DefaultPipeline(level)
                                              : pb.buildPerModuleDefaultPipeline(level);
            mpm.run(*module, mam);
            if (o.time_passes) si.getTimePasses().print();
        }

        llvm::SmallVector<char, 0> buffer;
        {
            llvm::raw_svector_ostream os(buffer);
            llvm::legacy::PassManager codegen;
            llvm::TargetLibraryInfoImpl tlii((*tm)->getTargetTriple());
            codegen.add(new llvm::TargetLibraryInfoWrapperPass(tlii));
            if ((*tm)->addPassesToEmitFile(codegen, os, nullptr, llvm::CodeGenFileType::ObjectFile))
                return fail(errc::jit_target, "the target cannot emit object code");
            codegen.run(*module);
        }
        if (o.time_passes) llvm::reportAndResetTimings(&llvm::errs());
        return std::vector<std::uint8_t>(buffer.begin(), buffer.end());
    }

    Host host_;
    std::shared_ptr<JitState> jit_;
    KeyStore keys_;

    std::mutex mutex_;
    std::mutex join_mutex_;  // two shutdowns at once join the worker once
    std::condition_variable cv_;
    std::deque<Job> queue_;
    bool stop_ = false;
    std::thread worker_;
};

Result<Host> detect_host() {
    auto builder = llvm::orc::JITTargetMachineBuilder::detectHost();
    if (!builder) return fail(errc::jit_target, llvm::toString(builder.takeError()));
    Host host(*builder);
    host.cpu = builder->getCPU();
    const auto& features = builder->getFeatures();
    host.features = features.getString();
    std::vector<std::string> sorted = features.getFeatures();
    std::sort(sorted.begin(), sorted.end());
    std::string joined;
    for (const auto& f : sorted) {
        if (!joined.empty()) joined += ',';
        joined += f;
    }
    const auto& triple = builder->getTargetTriple();
    host.identity = triple.str() + ";" + host.cpu + ";" + joined;
    host.x86_64 = triple.getArch() == llvm::Triple::x86_64;
    host.avx512 = host.x86_64 && has_feature(features, "avx512f");
    host.avx2 = host.x86_64 && has_feature(features, "avx2");
    host.avx = host.x86_64 && has_feature(features, "avx");
    host.natural_width = host.avx512 ? 8 : (host.avx ? 4 : 2);
    if (host.x86_64 && triple.isOSGlibc()) host.libmvec = ::dlopen("libmvec.so.1", RTLD_NOW | RTLD_LOCAL);
    return host;
}

}  // namespace

Result<std::unique_ptr<Compiler>> create_compiler(CompilerConfig config) {
    try {
        static const bool targets = [] {
            // Background compilations may still be sealing kernels while the
            // process exits: libcrypto must not tear itself down under them.
            OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
            return !llvm::InitializeNativeTarget() && !llvm::InitializeNativeTargetAsmPrinter();
        }();
        if (!targets) return fail(errc::jit_target, "LLVM has no native target for this host");
        auto host = detect_host();
        if (!host) return std::unexpected(host.error());

        auto jit = llvm::orc::LLJITBuilder()
                       .setJITTargetMachineBuilder(host->builder)
                       .setPlatformSetUp(llvm::orc::setUpInactivePlatform)
                       .create();
        if (!jit) return fail(errc::jit_target, llvm::toString(jit.takeError()));
        auto& session = (*jit)->getExecutionSession();
        // Link failures come back as values; nothing is printed.
        session.setErrorReporter([](llvm::Error e) { llvm::consumeError(std::move(e)); });
        auto process = (*jit)->getProcessSymbolsJITDylib();
        if (!process) return fail(errc::jit_target, "the JIT cannot see this process's symbols");
        if (host->libmvec != nullptr) {
            auto gen = llvm::orc::DynamicLibrarySearchGenerator::Load(
                "libmvec.so.1", (*jit)->getDataLayout().getGlobalPrefix());
            if (gen)
                process->addGenerator(std::move(*gen));
            else {
                llvm::consumeError(gen.takeError());
                host->libmvec = nullptr;
            }
        }
        // The lane loops of vector kernels live in this library, which may
        // have been loaded privately: define them by address.
        llvm::orc::SymbolMap lanes;
        for (const auto& f : lane_functions())
            lanes[session.intern(lane_symbol(f.name))] = {llvm::orc::ExecutorAddr::fromPtr(f.apply),
                                                          llvm::JITSymbolFlags::Exported |
                                                              llvm::JITSymbolFlags::Callable};
        if (auto err = process->define(llvm::orc::absoluteSymbols(std::move(lanes))))
            return fail(errc::jit_target, llvm::toString(std::move(err)));
        auto state = std::make_shared<JitState>();
        state->jit = std::move(*jit);
        return std::unique_ptr<Compiler>(
            std::make_unique<CompilerImpl>(std::move(*host), std::move(state), std::move(config.key_path)));
    } catch (const std::exception& e) {
        return fail(errc::jit_target, e.what());
    }
}

}  // namespace detail

Result<std::unique_ptr<Compiler>> Compiler::create() {
    return detail::create_compiler(detail::CompilerConfig{detail::default_key_path()});
}

}  // namespace kiv::jit
