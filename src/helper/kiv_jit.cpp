// kiv-jit: the compiler process of libkiv.so.1, started by the library itself
// from the directory it was loaded from.
#include "../lib/jit/internal.hpp"

int main(int argc, char** argv) { return kiv::jit::detail::compiler_process_main(argc, argv); }
