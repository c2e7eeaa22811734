/*
 * Describes the machine that kernels are compiled for. LLVM supplies the triple, CPU name and
 * feature list, and the identity string, the vector flags and the default lane count are all
 * derived from those. The cache size comes from sysfs and libmvec from the loader, without LLVM.
 * Only a missing native target or a failed detection ends in a failure; without a cache figure a
 * default is used, and without libmvec the handle stays null.
 */
#include "host.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include <dlfcn.h>

#include <llvm/Support/TargetSelect.h>

namespace kiv::jit::detail {

namespace {

bool has_feature(const llvm::SubtargetFeatures& f, std::string_view name) {
    for (const auto& s : f.getFeatures())
        if (s.size() == name.size() + 1 && s[0] == '+' && std::string_view(s).substr(1) == name) return true;
    return false;
}

// The unified cache of the highest level that core 0 reads through, as the
// kernel describes it: "32768K". The C library's figure (sysconf) can be the
// sum over all of a processor's dies, of which a core reads one.
std::uint64_t last_cache_bytes() {
    std::uint64_t best = 0;
    int best_level = 0;
    for (int index = 0; index < 8; ++index) {
        const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/";
        std::ifstream level_file(dir + "level"), type_file(dir + "type"), size_file(dir + "size");
        int level = 0;
        std::string type, size;
        if (!(level_file >> level) || !(type_file >> type) || !(size_file >> size) || type != "Unified") continue;
        std::uint64_t bytes = 0;
        std::size_t digits = 0;
        // Twelve digits at most, so that even the shift by 20 fits in 64 bits; a thirteenth would
        // be left in the unit and the entry skipped. "32768K" gives 32768 << 10 = 33554432.
        while (digits < size.size() && digits < 12 && std::isdigit(static_cast<unsigned char>(size[digits])))
            bytes = bytes * 10 + static_cast<std::uint64_t>(size[digits++] - '0');
        const std::string unit = size.substr(digits);
        if (unit == "K") bytes <<= 10;
        else if (unit == "M") bytes <<= 20;
        else if (!unit.empty()) continue;
        if (level > best_level && bytes > 0) best = bytes, best_level = level;
    }
    return best > 0 ? best : std::uint64_t{8} << 20;  // a common last-level cache, where none is told
}

}  // namespace

Result<Host> detect_host() {
    static const bool targets = [] {
        // LLVM's initializers return true on failure, hence the negations.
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
    // Sorted, so that the identity does not depend on the order in which LLVM lists the features.
    // CompilerProcess compares the whole string for equality and cuts the triple off at the first
    // ';'.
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
    // AVX2 does not change the width: a host with AVX but no AVX-512 gets 4, and one that is not
    // x86-64 gets 2.
    host.natural_width = host.avx512 ? 8 : (host.avx ? 4 : 2);
    host.last_cache = last_cache_bytes();
    if (host.x86_64 && triple.isOSGlibc()) host.libmvec = ::dlopen("libmvec.so.1", RTLD_NOW | RTLD_LOCAL);
    return host;
}

}  // namespace kiv::jit::detail
