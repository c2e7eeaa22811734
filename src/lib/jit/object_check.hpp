#pragma once
// What the library links into the process is first checked to be the kind of
// object its compiler process makes: a well-formed relocatable ELF object for
// this machine whose sections lie within the file, which defines only the
// kernel's own functions, calls nothing but the math library, the lane
// functions, malloc, free and the memory intrinsics, and whose relocations
// are of the types code generation emits and land within their sections. A
// damaged or foreign object is refused before the linker reads it. (Bytes
// damaged on their way from the compiler process are caught earlier, by the
// frame's checksum: no structural check can tell damaged machine code.)
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kiv::jit::detail {

// Why the object may not be linked into the kernel `kernel` on a machine of
// ELF type `machine` (0: any), or nothing when it may.
std::optional<std::string> check_object(std::span<const std::uint8_t> object, std::string_view kernel,
                                        std::uint16_t machine);

// The ELF machine type of code for the target `triple`, 0 when not known.
std::uint16_t elf_machine(std::string_view triple);

}  // namespace kiv::jit::detail
