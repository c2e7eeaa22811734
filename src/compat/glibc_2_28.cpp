// What a wheel needs to load on glibc 2.28 (manylinux_2_28) although it is
// built against a newer glibc: every reference to a glibc symbol newer than
// 2.28, from our objects and from the static archives linked in (libstdc++,
// LLVM, libcrypto), is renamed by the linker (--wrap=NAME, the list is read
// from the KIV_* lines of this file by cmake/portable_link.cmake) to one of the
// functions below, linked hidden into each binary that needs it.
//
// - A function glibc 2.28 has under an older version is bound to that version
//   (.symver): the same code where both exist (exp, log, pow and hypot: the
//   old versions are the same routine behind a wrapper that only sets errno).
//   The pthread and dl functions of the old versions live in libpthread.so.0
//   and libdl.so.2 there, which the binaries therefore name as needed.
// - A function that is newer than 2.28 is looked up at run time and called
//   where the running glibc has it, so the behaviour there is unchanged;
//   elsewhere it is done the way glibc 2.28 could.
#include <features.h>  // __GLIBC__
#if defined(__x86_64__) && defined(__GLIBC__)

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#define KIV_HIDDEN __attribute__((visibility("hidden")))

// KIV_OLD(return type, name, version, (parameters), (arguments)): NAME bound
// to NAME@VERSION.
#define KIV_OLD(R, name, version, params, args)                                  \
    extern "C" R kiv_old_##name params;                                          \
    __asm__(".symver kiv_old_" #name "," #name "@" version);                     \
    extern "C" KIV_HIDDEN R __wrap_##name params { return kiv_old_##name args; }

// KIV_NEW(name): NAME is newer than 2.28; its wrapper is written out below.
#define KIV_NEW(name)

KIV_OLD(double, exp, "GLIBC_2.2.5", (double x), (x))
KIV_OLD(double, log, "GLIBC_2.2.5", (double x), (x))
KIV_OLD(double, log2, "GLIBC_2.2.5", (double x), (x))
KIV_OLD(double, pow, "GLIBC_2.2.5", (double x, double y), (x, y))
KIV_OLD(double, hypot, "GLIBC_2.2.5", (double x, double y), (x, y))

KIV_OLD(int, pthread_create, "GLIBC_2.2.5",
        (pthread_t * t, const pthread_attr_t* a, void* (*f)(void*), void* arg), (t, a, f, arg))
KIV_OLD(int, pthread_detach, "GLIBC_2.2.5", (pthread_t t), (t))
KIV_OLD(int, pthread_join, "GLIBC_2.2.5", (pthread_t t, void** r), (t, r))
KIV_OLD(int, pthread_once, "GLIBC_2.2.5", (pthread_once_t * o, void (*f)(void)), (o, f))
KIV_OLD(int, pthread_attr_setstacksize, "GLIBC_2.2.5", (pthread_attr_t * a, size_t s), (a, s))
KIV_OLD(int, pthread_mutex_trylock, "GLIBC_2.2.5", (pthread_mutex_t * m), (m))
KIV_OLD(int, pthread_rwlock_init, "GLIBC_2.2.5", (pthread_rwlock_t * l, const pthread_rwlockattr_t* a), (l, a))
KIV_OLD(int, pthread_rwlock_destroy, "GLIBC_2.2.5", (pthread_rwlock_t * l), (l))
KIV_OLD(int, pthread_rwlock_rdlock, "GLIBC_2.2.5", (pthread_rwlock_t * l), (l))
KIV_OLD(int, pthread_rwlock_wrlock, "GLIBC_2.2.5", (pthread_rwlock_t * l), (l))
KIV_OLD(int, pthread_rwlock_tryrdlock, "GLIBC_2.2.5", (pthread_rwlock_t * l), (l))
KIV_OLD(int, pthread_rwlock_trywrlock, "GLIBC_2.2.5", (pthread_rwlock_t * l), (l))
KIV_OLD(int, pthread_rwlock_unlock, "GLIBC_2.2.5", (pthread_rwlock_t * l), (l))
KIV_OLD(int, pthread_key_create, "GLIBC_2.2.5", (pthread_key_t * k, void (*d)(void*)), (k, d))
KIV_OLD(int, pthread_key_delete, "GLIBC_2.2.5", (pthread_key_t k), (k))
KIV_OLD(void*, pthread_getspecific, "GLIBC_2.2.5", (pthread_key_t k), (k))
KIV_OLD(int, pthread_setspecific, "GLIBC_2.2.5", (pthread_key_t k, const void* v), (k, v))
KIV_OLD(int, pthread_getname_np, "GLIBC_2.12", (pthread_t t, char* s, size_t n), (t, s, n))
KIV_OLD(int, pthread_setname_np, "GLIBC_2.12", (pthread_t t, const char* s), (t, s))
KIV_OLD(int, pthread_sigmask, "GLIBC_2.2.5", (int how, const sigset_t* s, sigset_t* o), (how, s, o))

KIV_OLD(void*, dlopen, "GLIBC_2.2.5", (const char* f, int m), (f, m))
KIV_OLD(void*, dlsym, "GLIBC_2.2.5", (void* h, const char* s), (h, s))
KIV_OLD(void*, dlvsym, "GLIBC_2.2.5", (void* h, const char* s, const char* v), (h, s, v))
KIV_OLD(int, dlclose, "GLIBC_2.2.5", (void* h), (h))
KIV_OLD(char*, dlerror, "GLIBC_2.2.5", (void), ())
KIV_OLD(int, dladdr, "GLIBC_2.2.5", (const void* a, Dl_info* i), (a, i))

// Before 2.33 the stat family were inline calls of these, with the version of
// struct stat as first argument (1 on x86-64).
KIV_OLD(int, __xstat, "GLIBC_2.2.5", (int v, const char* p, struct stat* b), (v, p, b))
KIV_OLD(int, __lxstat, "GLIBC_2.2.5", (int v, const char* p, struct stat* b), (v, p, b))
KIV_OLD(int, __fxstat, "GLIBC_2.2.5", (int v, int fd, struct stat* b), (v, fd, b))
KIV_OLD(int, __fxstatat, "GLIBC_2.4", (int v, int d, const char* p, struct stat* b, int f), (v, d, p, b, f))
KIV_OLD(int, __xmknod, "GLIBC_2.2.5", (int v, const char* p, mode_t m, dev_t* d), (v, p, m, d))

KIV_NEW(stat)
KIV_NEW(lstat)
KIV_NEW(fstat)
KIV_NEW(fstatat)
KIV_NEW(stat64)
KIV_NEW(lstat64)
KIV_NEW(fstat64)
KIV_NEW(mknod)
KIV_NEW(mallinfo2)
KIV_NEW(pthread_cond_clockwait)
KIV_NEW(posix_spawn_file_actions_addclosefrom_np)
KIV_NEW(arc4random)
KIV_NEW(__libc_single_threaded)

namespace {

// The running glibc's own NAME@VERSION, or null where it has none.
template <class F>
F* newer(const char* name, const char* version) {
    return reinterpret_cast<F*>(kiv_old_dlvsym(RTLD_DEFAULT, name, version));
}

constexpr int kStatVersion = 1;  // _STAT_VER_LINUX

}  // namespace

extern "C" {

KIV_HIDDEN int __wrap_stat(const char* p, struct stat* b) { return kiv_old___xstat(kStatVersion, p, b); }
KIV_HIDDEN int __wrap_lstat(const char* p, struct stat* b) { return kiv_old___lxstat(kStatVersion, p, b); }
KIV_HIDDEN int __wrap_fstat(int fd, struct stat* b) { return kiv_old___fxstat(kStatVersion, fd, b); }
KIV_HIDDEN int __wrap_fstatat(int d, const char* p, struct stat* b, int f) {
    return kiv_old___fxstatat(kStatVersion, d, p, b, f);
}
// On x86-64, struct stat64 is struct stat.
KIV_HIDDEN int __wrap_stat64(const char* p, struct stat* b) { return __wrap_stat(p, b); }
KIV_HIDDEN int __wrap_lstat64(const char* p, struct stat* b) { return __wrap_lstat(p, b); }
KIV_HIDDEN int __wrap_fstat64(int fd, struct stat* b) { return __wrap_fstat(fd, b); }
KIV_HIDDEN int __wrap_mknod(const char* p, mode_t m, dev_t d) { return kiv_old___xmknod(0, p, m, &d); }

KIV_HIDDEN struct mallinfo2 __wrap_mallinfo2(void) {
    static auto* const real = newer<struct mallinfo2()>("mallinfo2", "GLIBC_2.33");
    if (real) return real();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const struct mallinfo m = mallinfo();
#pragma GCC diagnostic pop
    struct mallinfo2 r{};
    r.arena = static_cast<unsigned>(m.arena);
    r.ordblks = static_cast<unsigned>(m.ordblks);
    r.hblks = static_cast<unsigned>(m.hblks);
    r.hblkhd = static_cast<unsigned>(m.hblkhd);
    r.uordblks = static_cast<unsigned>(m.uordblks);
    r.fordblks = static_cast<unsigned>(m.fordblks);
    r.keepcost = static_cast<unsigned>(m.keepcost);
    return r;
}

// Without it, the wait is on the realtime clock for the time that remains on
// `clock`: callers (std::condition_variable) check their own clock on waking.
KIV_HIDDEN int __wrap_pthread_cond_clockwait(pthread_cond_t* c, pthread_mutex_t* m, clockid_t clock,
                                             const struct timespec* at) {
    using F = int(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
    static F* const real = newer<F>("pthread_cond_clockwait", "GLIBC_2.30");
    if (real) return real(c, m, clock, at);
    struct timespec now, real_now, deadline;
    if (clock_gettime(clock, &now) != 0 || clock_gettime(CLOCK_REALTIME, &real_now) != 0) return EINVAL;
    long long ns = (static_cast<long long>(at->tv_sec) - now.tv_sec) * 1000000000LL + (at->tv_nsec - now.tv_nsec);
    if (ns < 0) ns = 0;
    ns += real_now.tv_nsec;
    deadline.tv_sec = real_now.tv_sec + static_cast<time_t>(ns / 1000000000LL);
    deadline.tv_nsec = static_cast<long>(ns % 1000000000LL);
    return pthread_cond_timedwait(c, m, &deadline);
}

// Without it, each descriptor from `from` up that is open now is closed in the
// child (descriptors opened later by other threads are close-on-exec in our
// code and in CPython's).
KIV_HIDDEN int __wrap_posix_spawn_file_actions_addclosefrom_np(posix_spawn_file_actions_t* a, int from) {
    using F = int(posix_spawn_file_actions_t*, int);
    static F* const real = newer<F>("posix_spawn_file_actions_addclosefrom_np", "GLIBC_2.34");
    if (real) return real(a, from);
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return errno;
    int e = 0;
    while (const dirent* entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9' && fd >= from && fd != dirfd(dir))
            if ((e = posix_spawn_file_actions_addclose(a, fd)) != 0) break;
    }
    closedir(dir);
    return e;
}

// LLVM's Support library (the random part of its temporary file names) and
// std::random_device draw from it. Without it, getrandom (2.25) gives the same
// kernel randomness; like arc4random, this never fails.
KIV_HIDDEN std::uint32_t __wrap_arc4random(void) {
    using F = std::uint32_t();
    static F* const real = newer<F>("arc4random", "GLIBC_2.36");
    if (real) return real();
    std::uint32_t value = 0;
    while (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value))
        if (errno != EINTR && errno != EAGAIN) break;
    return value;
}

// The C++ library skips atomic reference counts while this says the process
// has one thread; glibc 2.28 does not say, so the counts are always atomic.
KIV_HIDDEN char __wrap___libc_single_threaded = 0;

}  // extern "C"

#endif
