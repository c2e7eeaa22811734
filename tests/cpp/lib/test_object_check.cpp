// Before anything is linked into the process it is checked to be an object
// of the kernel it claims to be: the objects code generation makes pass, at
// every width and across pieces; objects damaged in their structure, or that
// call or define what a kernel does not, are refused; and no damage makes the
// check itself read out of bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <llvm/BinaryFormat/ELF.h>
#include <llvm/Object/ELF.h>

#include "jit/host.hpp"
#include "jit/object_check.hpp"
#include "jit/object_code.hpp"
#include "jit/pieces.hpp"

namespace {

using kiv::rt::Op;
using kiv::rt::detail::Step;
using kiv::rt::detail::StepKind;
using Bytes = std::vector<std::uint8_t>;
namespace elf = llvm::ELF;

constexpr const char* kKernel = "kiv_kernel_0123456789abcdef";

const kiv::jit::detail::Host& host() {
    static const auto h = kiv::jit::detail::detect_host();
    return *h;
}

std::uint16_t machine() { return kiv::jit::detail::elf_machine(host().builder.getTargetTriple().str()); }

// x0 through `links` steps of sin, exp and products; every value an output.
kiv::rt::Graph<double> chain(std::size_t links) {
    kiv::rt::Graph<double> g;
    g.names = {"x0"};
    g.steps.push_back({Op::var, StepKind::Plain, 0, 0, 0});
    for (std::uint32_t i = 0; i < links; ++i) {
        const auto last = static_cast<std::uint32_t>(g.steps.size() - 1);
        g.steps.push_back({i % 3 == 0 ? Op::sin : i % 3 == 1 ? Op::exp : Op::mul, StepKind::Plain, last, last, 0});
    }
    g.output_registers.push_back(static_cast<std::uint32_t>(g.steps.size() - 1));
    g.outputs.push_back(static_cast<kiv::rt::NodeId>(g.steps.size() - 1));
    g.block_sizes = {1, 0, 0};
    return g;
}

std::vector<Bytes> objects(const kiv::rt::Graph<double>& g, std::uint32_t width) {
    kiv::jit::detail::ProgramCut cut(g, width);
    kiv::jit::detail::BuildSettings settings;
    settings.symbol = kKernel;
    settings.width = width;
    std::vector<Bytes> out;
    for (std::size_t p = 0; p < cut.piece_count(); ++p) {
        auto code = kiv::jit::detail::build_object(host(), cut.layout(), cut.piece(g, p), settings);
        EXPECT_TRUE(code.has_value()) << code.error().detail;
        if (code) out.push_back(code->bytes);
    }
    return out;
}

std::optional<std::string> check(const Bytes& object) {
    return kiv::jit::detail::check_object(object, kKernel, machine());
}

TEST(ObjectCheck, ObjectsOfCodeGenerationPass) {
    const auto long_one = chain(30000);
    ASSERT_GT(kiv::jit::detail::ProgramCut(long_one, 1).piece_count(), 2u);
    for (std::uint32_t width : {1u, 4u, 8u}) {
        SCOPED_TRACE(width);
        for (const auto& object : objects(width == 1 ? long_one : chain(40), width))
            EXPECT_EQ(check(object), std::nullopt);
    }
}

// Where the first relocation of the first relocation section is in the file.
std::size_t first_relocation(const Bytes& object) {
    auto file = llvm::object::ELF64LEFile::create(
        llvm::StringRef(reinterpret_cast<const char*>(object.data()), object.size()));
    auto sections = file->sections();
    for (const auto& s : *sections)
        if (s.sh_type == elf::SHT_RELA && s.sh_size > 0) return s.sh_offset;
    ADD_FAILURE() << "no relocations";
    return 0;
}

template <class T>
void put(Bytes& b, std::size_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}

void rename_in_strings(Bytes& b, const std::string& from, const std::string& to) {
    const std::string needle = std::string(1, '\0') + from + std::string(1, '\0');
    const auto at = std::string_view(reinterpret_cast<const char*>(b.data()), b.size()).find(needle);
    ASSERT_NE(at, std::string_view::npos) << from;
    std::memcpy(b.data() + at + 1, to.data(), to.size());
}

TEST(ObjectCheck, DamagedOrForeignObjectsAreRefused) {
    const Bytes good = objects(chain(1), 1).at(0);  // calls sin through a relocation
    ASSERT_EQ(check(good), std::nullopt);
    using Elf = llvm::object::ELF64LE::Ehdr;
    const std::vector<std::pair<const char*, std::function<void(Bytes&)>>> damage = {
        {"cut in half", [](Bytes& b) { b.resize(b.size() / 2); }},
        {"its ELF header zeroed", [](Bytes& b) { std::fill_n(b.begin(), 64, 0); }},
        {"an executable", [](Bytes& b) { put<std::uint16_t>(b, offsetof(Elf, e_type), elf::ET_EXEC); }},
        {"for another machine", [](Bytes& b) { put<std::uint16_t>(b, offsetof(Elf, e_machine), elf::EM_RISCV); }},
        {"its section table past the end", [](Bytes& b) { put<std::uint64_t>(b, offsetof(Elf, e_shoff), b.size()); }},
        {"a call to another function", [](Bytes& b) { rename_in_strings(b, "sin", "syn"); }},
        {"another kernel's entry point",
         [](Bytes& b) { rename_in_strings(b, kKernel, "kiv_kernel_0123456789abcdeX"); }},
        {"a relocation past its section", [](Bytes& b) { put<std::uint64_t>(b, first_relocation(b), 1u << 30); }},
        {"a relocation against no symbol", [](Bytes& b) { put<std::uint32_t>(b, first_relocation(b) + 12, 1u << 30); }},
    };
    for (const auto& [what, spoil] : damage) {
        SCOPED_TRACE(what);
        Bytes b = good;
        spoil(b);
        EXPECT_NE(check(b), std::nullopt);
    }
    if (machine() == elf::EM_X86_64) {
        Bytes b = good;
        put<std::uint32_t>(b, first_relocation(b) + 8, elf::R_X86_64_TPOFF32);
        EXPECT_NE(check(b), std::nullopt) << "a thread-local relocation";
    }
}

// Whatever the damage, the check reads only the object's bytes (the
// sanitizer builds watch), and it refuses most.
TEST(ObjectCheck, RandomDamageIsCheckedWithinTheBytes) {
    const Bytes good = objects(chain(12), 1).at(0);
    std::mt19937_64 rng(32);
    int refused = 0;
    constexpr int kRounds = 3000;
    for (int round = 0; round < kRounds; ++round) {
        Bytes b = good;
        if (round % 2 == 0) {
            const std::size_t at = rng() % (b.size() - 64);
            std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(at), 64, 0);
        } else {
            for (int k = 0; k < 3; ++k) b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        }
        refused += check(b).has_value();
    }
    EXPECT_GT(refused, 0);
}

}  // namespace
