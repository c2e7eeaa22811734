/*
 * Decides whether an object file may be accepted as the code of one kernel, without running or
 * linking it. check_object goes from the outside in: the ELF header, then the bounds of each
 * section, then the symbols, and last the relocations, which rely on the symbol table found
 * before. Names are held to a list: what an object may define and what it may call are separate
 * sets. Each check returns the text of the first problem found, or nothing when it passes, and
 * CompilerProcess::build puts that text into its failure message.
 */
#include "object_check.hpp"

#include <algorithm>

#include <llvm/BinaryFormat/ELF.h>
#include <llvm/Object/ELF.h>
#include <llvm/TargetParser/Triple.h>

#include "codegen.hpp"
#include "kiv/ops.hpp"

namespace kiv::jit::detail {

namespace {

namespace elf = llvm::ELF;
using File = llvm::object::ELF64LEFile;

// toString consumes the error, which LLVM requires of every llvm::Error before it is destroyed.
std::string why(llvm::Error error) { return "a damaged object: " + llvm::toString(std::move(error)); }

// For the kernel "k", "k.part12" is a part, while "k.part", "k.part1x" and a number of more than
// ten digits are not.
bool is_part(std::string_view name, std::string_view kernel) {
    if (!name.starts_with(kernel)) return false;
    name.remove_prefix(kernel.size());
    if (!name.starts_with(".part")) return false;
    name.remove_prefix(5);
    return !name.empty() && name.size() <= 10 && std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; });
}

// Applied to global symbols only; local ones may have any name.
bool defines_allowed(std::string_view name, std::string_view kernel) {
    return name == kernel || name == last_block_symbol(kernel) || is_part(name, kernel);
}

// The operation table is the one source of these names, so an operation lowered to a libm function
// is accepted here without a second list.
bool math_function(std::string_view name) {
    return std::ranges::any_of(rt::op_table, [&](const rt::OpInfo& op) {
        return op.lowering == rt::Lowering::libm && op.libm == name;
    });
}

// libmvec's vector variants: _ZGV, the vector ABI's letters and digits, '_', the function.
bool vector_math_function(std::string_view name) {
    if (!name.starts_with("_ZGV")) return false;
    // The search starts past the prefix, whose own first character is an underscore. In
    // "_ZGVdN4v_sin" it finds the one at index 8, which leaves "sin" to be looked up.
    const auto cut = name.find('_', 4);
    return cut != std::string_view::npos && math_function(name.substr(cut + 1));
}

// A part may be called as well as defined, since one object can refer to a part that another
// holds. The kernel's own name is not accepted as an undefined symbol.
bool uses_allowed(std::string_view name, std::string_view kernel) {
    static constexpr std::string_view kRuntime[] = {"malloc", "free", "memcpy", "memmove", "memset"};
    if (is_part(name, kernel) || math_function(name) || vector_math_function(name) ||
        std::ranges::find(kRuntime, name) != std::end(kRuntime))
        return true;
    return std::ranges::any_of(lane_functions(), [&](const LaneFunction& f) { return lane_symbol(f.name) == name; });
}

// The bytes a relocation of this type writes, 0 for a type code generation
// does not emit. On machines without a table only the bounds are checked.
std::uint32_t relocation_bytes(std::uint16_t machine, std::uint32_t type) {
    // One byte is the least a relocation can touch, so the bounds check still requires its offset
    // to lie inside the section.
    if (machine != elf::EM_X86_64) return 1;
    switch (type) {
        case elf::R_X86_64_64: case elf::R_X86_64_PC64: return 8;
        case elf::R_X86_64_PC32: case elf::R_X86_64_PLT32: case elf::R_X86_64_GOTPCREL:
        case elf::R_X86_64_GOTPCRELX: case elf::R_X86_64_REX_GOTPCRELX: case elf::R_X86_64_32:
        case elf::R_X86_64_32S: return 4;
        default: return 0;
    }
}

using Sections = llvm::ArrayRef<File::Elf_Shdr>;
using Symbols = llvm::ArrayRef<File::Elf_Sym>;

std::optional<std::string> check_symbols(Symbols symbols, llvm::StringRef names, Sections sections,
                                         std::string_view kernel) {
    // Entry 0 of an ELF symbol table is the reserved null symbol.
    for (std::size_t i = 1; i < symbols.size(); ++i) {
        const auto& sym = symbols[i];
        auto name = sym.getName(names);
        if (!name) return why(name.takeError());
        const std::string_view n(name->data(), name->size());
        // Weak symbols count as global here, because they too are visible to the linker by name.
        const bool global = sym.getBinding() != elf::STB_LOCAL;
        const unsigned section = sym.st_shndx;
        if (section == elf::SHN_UNDEF) {
            if (!global || !uses_allowed(n, kernel)) return "an object that calls " + std::string(n);
            continue;
        }
        if (section == elf::SHN_ABS) {
            // The one absolute symbol accepted is the local entry that names the source file.
            if (global || sym.getType() != elf::STT_FILE) return "an object with an absolute symbol";
            continue;
        }
        if (section >= sections.size()) return "a symbol in no section";
        const auto& s = sections[section];
        // The value is compared first so that the subtraction cannot wrap. In a section of 64
        // bytes, a symbol at 60 with size 8 is refused, because 8 > 4.
        if (sym.st_value > s.sh_size || sym.st_size > s.sh_size - sym.st_value) return "a symbol past its section";
        if (global && !defines_allowed(n, kernel)) return "an object that defines " + std::string(n);
    }
    return std::nullopt;
}

std::optional<std::string> check_relocations(const File& file, Sections sections, std::size_t symtab,
                                             std::size_t symbols, std::uint16_t machine) {
    for (const auto& s : sections) {
        // REL entries keep their addends in the section's bytes; only the RELA form is examined
        // below.
        if (s.sh_type == elf::SHT_REL) return "relocations of a form code generation does not emit";
        if (s.sh_type != elf::SHT_RELA) continue;
        // The symbol count passed in belongs to the one table at symtab, so relocations linked to
        // another table could not be checked against it. Index 0 is the null section.
        if (s.sh_link != symtab || s.sh_info == 0 || s.sh_info >= sections.size())
            return "relocations for no section";
        const auto& target = sections[s.sh_info];
        auto relas = file.relas(s);
        if (!relas) return why(relas.takeError());
        for (const auto& r : *relas) {
            const std::uint32_t bytes = relocation_bytes(machine, r.getType(false));
            if (bytes == 0) return "a relocation of a type code generation does not emit";
            if (r.getSymbol(false) >= symbols) return "a relocation against no symbol";
            // In a section of 16 bytes, a four-byte write at offset 12 just fits (4 > 4 is false),
            // but an eight-byte one is refused.
            if (r.r_offset > target.sh_size || bytes > target.sh_size - r.r_offset)
                return "a relocation past its section";
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> check_object(std::span<const std::uint8_t> object, std::string_view kernel,
                                        std::uint16_t machine) {
    const llvm::StringRef bytes(reinterpret_cast<const char*>(object.data()), object.size());
    // The size test must stay first: the ones after it index into the header.
    if (object.size() < sizeof(File::Elf_Ehdr) || !bytes.starts_with(elf::ElfMagic) ||
        object[elf::EI_CLASS] != elf::ELFCLASS64 || object[elf::EI_DATA] != elf::ELFDATA2LSB)
        return "not a 64-bit little-endian ELF object";
    auto file = File::create(bytes);
    if (!file) return why(file.takeError());
    const auto& header = file->getHeader();
    if (header.e_type != elf::ET_REL) return "not a relocatable object";
    // Zero means that elf_machine does not know the architecture, and then any machine is
    // accepted.
    if (machine != 0 && header.e_machine != machine) return "an object for another machine";
    auto sections = file->sections();
    if (!sections) return why(sections.takeError());
    std::optional<std::size_t> symtab;
    for (std::size_t i = 0; i < sections->size(); ++i) {
        const auto& s = (*sections)[i];
        // Fetched only for LLVM's check that the section lies inside the file. NOBITS sections are
        // left out because they occupy no bytes there, whatever size they state.
        if (s.sh_type != elf::SHT_NOBITS)
            if (auto contents = file->getSectionContents(s); !contents) return why(contents.takeError());
        if (s.sh_type == elf::SHT_SYMTAB) {
            // With a single table, the symbols checked below are the same ones that the
            // relocations refer to.
            if (symtab) return "an object with two symbol tables";
            symtab = i;
        }
    }
    if (!symtab) return "an object without symbols";
    auto symbols = file->symbols(&(*sections)[*symtab]);
    if (!symbols) return why(symbols.takeError());
    auto names = file->getStringTableForSymtab((*sections)[*symtab], *sections);
    if (!names) return why(names.takeError());
    if (auto problem = check_symbols(*symbols, *names, *sections, kernel)) return problem;
    return check_relocations(*file, *sections, *symtab, symbols->size(), machine);
}

// CompilerProcess passes the part of the host identity before the first ';'. Zero for another
// architecture turns off both the machine comparison and the table of relocation types.
std::uint16_t elf_machine(std::string_view triple) {
    switch (llvm::Triple(llvm::StringRef(triple.data(), triple.size())).getArch()) {
        case llvm::Triple::x86_64: return elf::EM_X86_64;
        case llvm::Triple::aarch64: return elf::EM_AARCH64;
        default: return 0;
    }
}

}  // namespace kiv::jit::detail
