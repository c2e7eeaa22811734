/*
 * Asks LLVM what machine it runs on and distils the answer into one Host. The native target and
 * its code emitter are registered first, since a target machine cannot be made from the builder
 * without them. The detected feature list then feeds both the identity string and the flags that
 * set the natural width.
 */
#include "host.hpp"

#include <algorithm>
#include <vector>

#include <dlfcn.h>

#include <llvm/Support/TargetSelect.h>

namespace kiv::jit::detail {

namespace {

// Entries carry a sign: "+avx" matches "avx", "-avx" does not, and the length test keeps "+avx2"
// from matching too.
bool has_feature(const llvm::SubtargetFeatures& f, std::string_view name) {
    for (const auto& s : f.getFeatures())
        if (s.size() == name.size() + 1 && s[0] == '+' && std::string_view(s).substr(1) == name) return true;
    return false;
}

}  // namespace

Result<Host> detect_host() {
    // LLVM's initializers return true on failure, hence the negations.
    static const bool targets = [] {
        return !llvm::InitializeNativeTarget() && !llvm::InitializeNativeTargetAsmPrinter();
    }();
    if (!targets) return std::unexpected(Failure{errc::jit_target, "LLVM has no native target for this host"});
    auto builder = llvm::orc::JITTargetMachineBuilder::detectHost();
    if (!builder) return std::unexpected(Failure{errc::jit_target, llvm::toString(builder.takeError())});
    Host host(*builder);
    host.cpu = builder->getCPU();
    const auto& features = builder->getFeatures();
    host.features = features.getString();
    std::vector<std::string> sorted = features.getFeatures();
    // Sorted so that the identity does not depend on the order in which LLVM lists the features.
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
    // Doubles per vector register: 512 bits hold 8, 256 hold 4, 128 hold 2.
    host.natural_width = host.avx512 ? 8 : (host.avx ? 4 : 2);
    if (host.x86_64 && triple.isOSGlibc()) host.libmvec = ::dlopen("libmvec.so.1", RTLD_NOW | RTLD_LOCAL);
    return host;
}

}  // namespace kiv::jit::detail
