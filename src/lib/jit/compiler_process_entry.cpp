// The one exported way into the compiler process, for kiv-jit.
#include "kiv/lib/compiler_process.hpp"

#include "internal.hpp"

extern "C" int kiv_compiler_process_main(int argc, char** argv) {
    return kiv::jit::detail::compiler_process_main(argc, argv);
}
