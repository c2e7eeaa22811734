// C library functions that LLVM's Support library calls when the glibc it was
// configured against has them, defined here, local to libkiv.so.1, on top of
// what glibc 2.28 already has: a wheel that links Debian's LLVM archives then
// needs no glibc newer than that. Where LLVM is a shared library of its own
// nothing calls these.
#include <cerrno>
#include <cstdint>

#include <malloc.h>
#include <sys/random.h>

// glibc 2.36: LLVM draws random numbers (the random part of its temporary
// file names, for one) with it. Never fails, as arc4random never does.
extern "C" std::uint32_t arc4random(void) noexcept {
    std::uint32_t value = 0;
    while (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value))
        if (errno != EINTR && errno != EAGAIN) break;
    return value;
}

#if defined(__GLIBC_PREREQ)
#if __GLIBC_PREREQ(2, 33)
// glibc 2.33: LLVM's pass timing reports the memory in use with it; mallinfo,
// its older form, counts in int.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
extern "C" struct mallinfo2 mallinfo2(void) noexcept {
    const struct mallinfo m = ::mallinfo();
    auto size = [](int v) { return static_cast<std::size_t>(static_cast<unsigned>(v)); };
    struct mallinfo2 out {};
    out.arena = size(m.arena), out.ordblks = size(m.ordblks), out.smblks = size(m.smblks);
    out.hblks = size(m.hblks), out.hblkhd = size(m.hblkhd), out.usmblks = size(m.usmblks);
    out.fsmblks = size(m.fsmblks), out.uordblks = size(m.uordblks), out.fordblks = size(m.fordblks);
    out.keepcost = size(m.keepcost);
    return out;
}
#pragma GCC diagnostic pop
#endif
#endif
