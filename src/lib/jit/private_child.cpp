#include "private_child.hpp"

#include <cerrno>
#include <cstdint>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "io/fd.hpp"

namespace kiv::jit::detail {

namespace {

#ifdef CLONE_PIDFD
constexpr int kClonePidfd = CLONE_PIDFD;
#else
constexpr int kClonePidfd = 0x00001000;  // Linux 5.2; an older kernel ignores it
#endif
constexpr idtype_t kByPidfd = static_cast<idtype_t>(3);  // waitid's P_PIDFD, Linux 5.4
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif
#ifndef SYS_close_range
#define SYS_close_range 436
#endif

#if defined(__SANITIZE_THREAD__)
#define KIV_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KIV_TSAN_BUILD 1
#endif
#endif

// Code that runs in the guard and in the program before it executes. Both
// share this process's memory and the starting thread's thread pointer: no
// instrumentation (whose runtime state is this process's), no C library
// function, and no errno, which is the starting thread's.
#if defined(__clang__)
#define KIV_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined", "coverage")))
#else
#define KIV_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))
#endif

// A system call that returns -errno on failure and writes no thread state.
KIV_CHILD_CODE inline long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) noexcept {
#if defined(__x86_64__)
    long r;
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    __asm__ volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8) : "rcx", "r11", "memory");
    return r;
#elif defined(__aarch64__)
    register long x8 __asm__("x8") = n;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    register long x4 __asm__("x4") = e;
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
    return x0;
#else
    // Elsewhere the C library's: errno then races with the starting thread's.
    const long r = ::syscall(n, a, b, c, d, e);
    return r == -1 ? -errno : r;
#endif
}

constexpr int kSignals = 65;          // the kernel's _NSIG
constexpr long kSigsetBytes = 8;      // the kernel's sigset_t
constexpr std::size_t kStack = 64 * 1024;

constexpr std::uint64_t bit(int sig) { return std::uint64_t{1} << (sig - 1); }

// The kernel's struct sigaction, which rt_sigaction takes (not the C library's).
struct KernelSigaction {
    void (*handler)(int) = SIG_DFL;
    unsigned long flags = 0;
    void (*restorer)() = nullptr;
    std::uint64_t mask = 0;
};

using CloneFn = int (*)(int (*)(void*), void*, int, void*, ...);

// The C library's clone, which runs a function on a stack of its own.
// ThreadSanitizer's stand-in for it takes every clone for a fork and redoes
// its own state in the child, which here shares that state: it is passed by.
CloneFn libc_clone() {
#ifdef KIV_TSAN_BUILD
    static const CloneFn clone = [] {
        void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
        void* found = libc != nullptr ? ::dlsym(libc, "clone") : nullptr;
        return found != nullptr ? reinterpret_cast<CloneFn>(found) : &::clone;
    }();
    return clone;
#else
    return &::clone;
#endif
}

struct Launch {
    CloneFn clone;
    const char* path;
    char* const* envp;
    int socket;        // becomes the program's standard input
    int report;        // the guard writes the program's start error there (0 once it executes), and its pid
    long open_max;     // where close_range is missing, descriptors below it are closed one by one
    char* exec_stack;  // the program's, until it executes
    char parent[24];   // the guard's pid in decimal, the program's argument
    char* argv[3];
    int error;         // set by the program when it cannot execute
};

[[noreturn]] KIV_CHILD_CODE void leave(long status) {
    for (;;) sys(SYS_exit, status);
}

KIV_CHILD_CODE void close_from(long first, long open_max) {
    if (sys(SYS_close_range, first, ~0u, 0) == 0) return;
    for (long fd = first; fd < open_max; ++fd) sys(SYS_close, fd);
}

KIV_CHILD_CODE void write_decimal(long v, char* out) {
    char digits[24];
    int n = 0;
    do digits[n++] = static_cast<char>('0' + v % 10), v /= 10;
    while (v > 0);
    while (n > 0) *out++ = digits[--n];
    *out = '\0';
}

// The program, on the second stack, while the guard waits for it to execute.
KIV_CHILD_CODE int exec_main(void* arg) {
    Launch& l = *static_cast<Launch*>(arg);
    // Standard input is the socket already; the report stays the guard's.
    const long null = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), O_WRONLY);
    const long moved = null < 0 ? null : sys(SYS_dup3, null, 1, 0);
    if (moved < 0) {
        l.error = static_cast<int>(-moved);
        leave(127);
    }
    sys(SYS_close, null);
    const std::uint64_t none = 0;
    sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, kSigsetBytes);
    const long r = sys(SYS_execve, reinterpret_cast<long>(l.path), reinterpret_cast<long>(l.argv),
                       reinterpret_cast<long>(l.envp));
    l.error = static_cast<int>(-r);
    leave(127);
}

// Ends the guard as the program ended: the same status, or the same signal.
[[noreturn]] KIV_CHILD_CODE void end_as(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) leave(info.si_status);
    const int sig = info.si_status;
    const struct { std::uint64_t cur, max; } no_core{0, 0};
    sys(SYS_prlimit64, 0, RLIMIT_CORE, reinterpret_cast<long>(&no_core), 0);
    const KernelSigaction fatal;
    sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&fatal), 0, kSigsetBytes);
    const std::uint64_t only = ~bit(sig);
    sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&only), 0, kSigsetBytes);
    sys(SYS_kill, sys(SYS_getpid), sig);
    leave(128 + sig);
}

// Waits for the program to end, on its own or, at SIGTERM from the library, killed.
[[noreturn]] KIV_CHILD_CODE void watch(long pid) {
    const std::uint64_t wanted = bit(SIGCHLD) | bit(SIGTERM);
    for (;;) {
        siginfo_t got;
        const long sig = sys(SYS_rt_sigtimedwait, reinterpret_cast<long>(&wanted), reinterpret_cast<long>(&got), 0,
                             kSigsetBytes);
        if (sig == SIGTERM) sys(SYS_kill, pid, SIGKILL);
        siginfo_t info;
        info.si_pid = 0;
        const long r = sys(SYS_waitid, P_PID, pid, reinterpret_cast<long>(&info),
                           WEXITED | (sig == SIGTERM ? 0 : WNOHANG), 0);
        if (r == 0 && info.si_pid == pid) end_as(info);
        if (r < 0 && r != -EINTR) leave(127);
    }
}

KIV_CHILD_CODE int guard_main(void* arg) {
    Launch& l = *static_cast<Launch*>(arg);
    sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
    sys(SYS_prctl, PR_SET_NAME, reinterpret_cast<long>("kiv-jit-guard"));
    // A session of its own: no terminal's job control reaches it or the program.
    sys(SYS_setsid);
    // This process's handlers must never run here; with SIGCHLD ignored the
    // program's end would go unreported, and SIGTERM is the library's
    // request. Other ignored signals stay ignored.
    for (int sig = 1; sig < kSignals; ++sig) {
        KernelSigaction old;
        if (sig == SIGKILL || sig == SIGSTOP ||
            sys(SYS_rt_sigaction, sig, 0, reinterpret_cast<long>(&old), kSigsetBytes) != 0)
            continue;
        if ((old.handler == SIG_DFL || old.handler == SIG_IGN) && sig != SIGCHLD && sig != SIGTERM) continue;
        const KernelSigaction reset;
        sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&reset), 0, kSigsetBytes);
    }
    // Only the socket (as 0), the report (as 1) and standard error stay.
    const long socket = sys(SYS_fcntl, l.socket, F_DUPFD, 3);
    const long report = sys(SYS_fcntl, l.report, F_DUPFD, 3);
    if (socket < 0 || report < 0 || sys(SYS_dup3, socket, 0, 0) < 0 || sys(SYS_dup3, report, 1, 0) < 0) leave(127);
    close_from(3, l.open_max);
    write_decimal(sys(SYS_getpid), l.parent);
    l.error = 0;
    // SIGCHLD: the program reports to the guard as any program does.
    const long pid = l.clone(exec_main, l.exec_stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &l);
    const int said[2] = {pid < 0 ? EAGAIN : l.error, static_cast<int>(pid)};
    const int error = said[0];
    sys(SYS_write, 1, reinterpret_cast<long>(said), sizeof said);
    sys(SYS_close, 1);
    sys(SYS_close, 0);
    // The starting thread has gone on: nothing of Launch is touched from here.
    if (pid < 0 || error != 0) {
        if (pid > 0) sys(SYS_wait4, pid, 0, 0, 0);
        leave(127);
    }
    watch(pid);
}

// Waits for the process to end; 0 or an error number.
int wait_for(idtype_t type, id_t id, siginfo_t& info) noexcept {
    // __WALL: a child without an exit signal is invisible to waitid otherwise.
    while (::waitid(type, id, &info, WEXITED | __WALL) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

// Whether the guard ends within `ms` milliseconds.
bool ends_within(pid_t guard, int pidfd, int ms) noexcept {
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    }
    for (int waited = 0; waited <= ms; waited += 10) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(guard), &info, WEXITED | WNOHANG | WNOWAIT | __WALL) == 0 &&
            info.si_pid == guard)
            return true;
        ::usleep(10000);
    }
    return false;
}

}  // namespace

std::expected<void, int> PrivateChild::start(const char* path, char* const* envp, int socket) noexcept {
    (void)kill_and_reap();
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
    io::Fd reading(report[0]);
    void* stacks = ::mmap(nullptr, 2 * kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stacks == MAP_FAILED) {
        ::close(report[1]);
        return std::unexpected(errno);
    }
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    Launch l{libc_clone(), path, envp, socket, report[1], open_max > 0 && open_max < (1L << 20) ? open_max : 1L << 20,
             static_cast<char*>(stacks) + 2 * kStack, {}, {}, 0};
    l.argv[0] = const_cast<char*>(path);
    l.argv[1] = l.parent;
    l.argv[2] = nullptr;
    // No signal reaches this thread while the guard sets itself up in its memory.
    const std::uint64_t all = ~std::uint64_t{0};
    std::uint64_t old = 0;
    sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&all), reinterpret_cast<long>(&old), kSigsetBytes);
    int pidfd = -1;
    // Exit signal 0 (the low byte of the flags): nothing reports to wait().
    const pid_t pid = l.clone(guard_main, static_cast<char*>(stacks) + kStack, CLONE_VM | kClonePidfd, &l, &pidfd);
    const int clone_error = errno;
    sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&old), 0, kSigsetBytes);
    ::close(report[1]);
    if (pid < 0) {
        ::munmap(stacks, 2 * kStack);
        return std::unexpected(clone_error);
    }
    guard_ = pid;
    pidfd_ = pidfd;
    stacks_ = stacks;
    int said[2] = {ECHILD, -1};  // the start error, 0 once it executes, and its pid
    if (!io::read_exactly(reading.get(), said, sizeof said)) said[0] = ECHILD;  // the guard died first
    const int error = said[0];
    program_ = said[1];
    if (error != 0) {
        (void)kill_and_reap();
        return std::unexpected(error);
    }
    return {};
}

std::optional<siginfo_t> PrivateChild::kill_and_reap() noexcept {
    if (guard_ <= 0) return std::nullopt;
    // Only this library reaps the guard, so until then its pid is its own.
    auto send = [&](int sig) {
        if (pidfd_ < 0 || ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0) != 0) ::kill(guard_, sig);
    };
    // The guard ends the program and then itself, as the program ended; a
    // guard that does not (someone stopped it) is killed, and the program
    // with it by its death signal.
    send(SIGTERM);
    if (!ends_within(guard_, pidfd_, 2000)) send(SIGKILL);
    siginfo_t info{};
    int error = pidfd_ >= 0 ? wait_for(kByPidfd, static_cast<id_t>(pidfd_), info) : EINVAL;
    if (error == EINVAL) error = wait_for(P_PID, static_cast<id_t>(guard_), info);
    forget();
    if (error != 0) return std::nullopt;
    return info;
}

void PrivateChild::forget() noexcept {
    if (pidfd_ >= 0) ::close(pidfd_);
    if (stacks_ != nullptr) ::munmap(stacks_, 2 * kStack);
    pidfd_ = -1;
    guard_ = program_ = -1;
    stacks_ = nullptr;
}

}  // namespace kiv::jit::detail
