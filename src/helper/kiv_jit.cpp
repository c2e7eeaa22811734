// kiv-jit: the compiler process of libkiv.so.1, started by the library itself
// from the directory it was loaded from.
#include "kiv/lib/compiler_process.hpp"

int main(int argc, char** argv) { return kiv_compiler_process_main(argc, argv); }
