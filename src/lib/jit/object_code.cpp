/*
 * Turns one piece into object code in a straight line: a target machine from the host's settings,
 * a fresh module filled by emit_piece, verification, the IR optimization pipeline, then code
 * generation into a memory buffer. Each step works on the module the previous one left, and the
 * first failure ends the build with its own error code. Context, module and pass managers are
 * local to the call, so no IR carries over from one piece to the next; LLVM's timing state is
 * global and is reset here by hand.
 */
#include "object_code.hpp"

#include <dlfcn.h>

#include <llvm/Analysis/CGSCCPassManager.h>
#include <llvm/Analysis/LoopAnalysisManager.h>
#include <llvm/Analysis/TargetLibraryInfo.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/PassTimingInfo.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Passes/PassBuilder.h>
#include <llvm/Passes/StandardInstrumentations.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Target/TargetMachine.h>

#include "codegen.hpp"

namespace kiv::jit::detail {

namespace {

std::unexpected<Failure> fail(errc code, std::string detail) {
    return std::unexpected(Failure{code, std::move(detail)});
}

// Sets the effort of instruction selection and register allocation, independently of ir_level: the
// default settings pair O3 for the IR with O1 here. Levels above O2 share the default branch.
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

}  // namespace

Result<ObjectCode> build_object(const Host& host, const KernelLayout& layout, const Piece& piece,
                                const BuildSettings& s) {
    // A copy, because the host is shared by later builds and must keep its detected settings.
    auto builder = host.builder;
    builder.setCodeGenOptLevel(codegen_level(s.codegen_level));
    // The load address is not known yet, so the code must be position independent. The small code
    // model further expects code and the data it refers to to lie within 2 GB of each other.
    builder.setRelocationModel(llvm::Reloc::PIC_);
    builder.setCodeModel(llvm::CodeModel::Small);
    // Fuse only what the program fuses (llvm.fma); never a mul and an add on our behalf.
    builder.getOptions().AllowFPOpFusion = llvm::FPOpFusion::Strict;
    auto tm = builder.createTargetMachine();
    if (!tm) return fail(errc::jit_target, llvm::toString(tm.takeError()));

    // Declared before the module, which refers to it and must be destroyed first.
    llvm::LLVMContext context;
    auto module = std::make_unique<llvm::Module>("kiv", context);
    module->setTargetTriple((*tm)->getTargetTriple().str());
    // Set before any IR is emitted, so that sizes and alignments in the passes match those the
    // code generator uses.
    module->setDataLayout((*tm)->createDataLayout());

    EmitSettings settings;
    settings.width = s.width;
    settings.libmvec = s.libmvec;
    settings.avx512 = host.avx512;
    settings.avx2 = host.avx2;
    settings.avx = host.avx;
    settings.cpu = host.cpu;
    settings.features = host.features;
    void* mvec = host.libmvec;
    // Tells the emitter whether libmvec really exports a vector function; without the library the
    // answer is no for each name. The name is copied into a string because dlsym needs a
    // terminating zero, which a string_view does not promise.
    emit_piece(*module, layout, piece, s.symbol, settings, [mvec](std::string_view name) {
        return mvec != nullptr && ::dlsym(mvec, std::string(name).c_str()) != nullptr;
    });

    std::string problems;
    llvm::raw_string_ostream problem_stream(problems);
    // verifyModule returns true when the module is broken. It runs before the passes, which assume
    // well-formed IR.
    if (llvm::verifyModule(*module, &problem_stream)) return fail(errc::jit_verify, problems);

    ObjectCode out;
    llvm::raw_string_ostream report(out.report);
    // Pass timing is a process-wide switch in LLVM; this process compiles one
    // piece at a time, so it is set for exactly this compilation.
    llvm::TimePassesIsEnabled = s.time_passes;
    // A destructor, so the switch is also cleared on an early return or when an allocation throws.
    struct Reset {
        ~Reset() { llvm::TimePassesIsEnabled = false; }
    } reset;
    {
        // The managers hold references to one another's results once the proxies are registered;
        // this declaration order lets them be destroyed in a valid order.
        llvm::LoopAnalysisManager lam;
        llvm::FunctionAnalysisManager fam;
        llvm::CGSCCAnalysisManager cgam;
        llvm::ModuleAnalysisManager mam;
        llvm::PassInstrumentationCallbacks pic;
        // Its pass timer reads TimePassesIsEnabled when constructed, so the switch has to be set
        // before this line.
        llvm::StandardInstrumentations si(context, false);
        si.registerCallbacks(pic, &mam);
        // Dead-store elimination finds nothing here (a value is stored once, to
        // a slot or column that nothing else writes before it is read) and costs
        // a long search per store.
        pic.registerShouldRunOptionalPassCallback(
            [](llvm::StringRef pass, llvm::Any) { return pass != "DSEPass"; });
        llvm::PipelineTuningOptions tuning;
        tuning.SLPVectorization = s.slp;
        tuning.LoopVectorization = s.loop_vectorize;
        llvm::PassBuilder pb(tm->get(), tuning, std::nullopt, &pic);

        llvm::TargetLibraryInfoImpl tlii((*tm)->getTargetTriple());
        if (s.libmvec)
            tlii.addVectorizableFunctionsFromVecLib(llvm::TargetLibraryInfoImpl::LIBMVEC_X86,
                                                    (*tm)->getTargetTriple());
        // Registered ahead of the PassBuilder's own analyses: the first registration of an
        // analysis wins, and the default one would know nothing of the libmvec functions.
        fam.registerPass([&] { return llvm::TargetLibraryAnalysis(tlii); });
        pb.registerModuleAnalyses(mam);
        pb.registerCGSCCAnalyses(cgam);
        pb.registerFunctionAnalyses(fam);
        pb.registerLoopAnalyses(lam);
        pb.crossRegisterProxies(lam, fam, cgam, mam);
        auto level = ir_level(s.opt_level);
        // O0 needs its own builder call; the default per-module pipeline does not accept that
        // level.
        llvm::ModulePassManager mpm = level == llvm::OptimizationLevel::O0 ? pb.buildO0DefaultPipeline(level)
                                                                            : pb.buildPerModuleDefaultPipeline(level);
        mpm.run(*module, mam);
        if (s.time_passes) {
            si.getTimePasses().setOutStream(report);
            si.getTimePasses().print();
        }
    }

    llvm::SmallVector<char, 0> buffer;
    {
        llvm::raw_svector_ostream os(buffer);
        llvm::legacy::PassManager codegen;
        llvm::TargetLibraryInfoImpl tlii((*tm)->getTargetTriple());
        codegen.add(new llvm::TargetLibraryInfoWrapperPass(tlii));
        // Returns true when the target cannot write the requested file type.
        if ((*tm)->addPassesToEmitFile(codegen, os, nullptr, llvm::CodeGenFileType::ObjectFile))
            return fail(errc::jit_target, "the target cannot emit object code");
        codegen.run(*module);
    }
    // Adds the code generator's timings after those of the IR passes and zeroes the timers, so the
    // next piece does not report this one's time.
    if (s.time_passes) llvm::reportAndResetTimings(&report);
    report.flush();
    out.bytes.assign(buffer.begin(), buffer.end());
    return out;
}

}  // namespace kiv::jit::detail
