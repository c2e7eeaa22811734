#pragma once
// The body of kiv-jit, the compiler process that libkiv.so.1 starts from the
// directory it was loaded from. The executable is only this call, so the code
// generator exists once, in the library.
#include "kiv/lib/export.hpp"

extern "C" KIV_LIB_API int kiv_compiler_process_main(int argc, char** argv);
