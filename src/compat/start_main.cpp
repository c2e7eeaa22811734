// The start of kiv-jit, the one executable of a wheel, on glibc 2.28: crt1.o
// of glibc 2.34 and later calls __libc_start_main@GLIBC_2.34 with no
// initialiser and leaves the program's constructors to it; the version 2.28
// has runs only the initialiser it is given, so it is given one that runs them
// (as glibc 2.34's own compatibility version does when it gets one).
#include <features.h>  // __GLIBC__
#if defined(__x86_64__) && defined(__GLIBC__)

#define KIV_NEW(name)
KIV_NEW(__libc_start_main)

extern "C" {

extern void (*__preinit_array_start[])(int, char**, char**) __attribute__((weak, visibility("hidden")));
extern void (*__preinit_array_end[])(int, char**, char**) __attribute__((weak, visibility("hidden")));
extern void (*__init_array_start[])(int, char**, char**) __attribute__((weak, visibility("hidden")));
extern void (*__init_array_end[])(int, char**, char**) __attribute__((weak, visibility("hidden")));

namespace {

void run_constructors(int argc, char** argv, char** env) {
    for (auto* f = __preinit_array_start; f != __preinit_array_end; ++f) (*f)(argc, argv, env);
    for (auto* f = __init_array_start; f != __init_array_end; ++f) (*f)(argc, argv, env);
}

}  // namespace

using Main = int (*)(int, char**, char**);
using Hook = void (*)();
int kiv_old___libc_start_main(Main, int, char**, void (*)(int, char**, char**), Hook, Hook, void*);
__asm__(".symver kiv_old___libc_start_main,__libc_start_main@GLIBC_2.2.5");

// The executable's destructors are run by the loader's exit handler on every glibc.
__attribute__((visibility("hidden"))) int __wrap___libc_start_main(Main main, int argc, char** argv, Hook, Hook,
                                                                   Hook rtld_fini, void* stack_end) {
    return kiv_old___libc_start_main(main, argc, argv, run_constructors, nullptr, rtld_fini, stack_end);
}

}  // extern "C"

#endif
