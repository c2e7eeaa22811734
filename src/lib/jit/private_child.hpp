#pragma once
// A child process that belongs to this library alone: the compiler process.
//
// The program's own wait() and waitpid(-1) must never see it. A process that
// executes a program always reports to its parent with SIGCHLD, which is what
// those waits look for, so the program runs under a guard: a process of this
// library that never executes anything, is started without an exit signal
// (so that only a wait for it by name, with __WALL, sees it), and waits for
// the program itself. The guard ends as the program ended (the same exit
// status, or the same signal), so its status is the program's. The guard dies
// with the thread that started it, and the program with the guard (death
// signals); both run in a session of their own, out of reach of the
// terminal's job control. The library signals and reaps the guard through the
// descriptor of the process itself where the kernel gives one (Linux 5.2 and
// later), and by its pid otherwise, which nobody else can reap and so nobody
// can reuse meanwhile. Only system calls are used: nothing here needs a C
// library newer than 2.28.
#include <csignal>
#include <cstddef>
#include <expected>
#include <optional>

#include <sys/types.h>

namespace kiv::jit::detail {

class PrivateChild {
public:
    PrivateChild() = default;
    PrivateChild(const PrivateChild&) = delete;
    PrivateChild& operator=(const PrivateChild&) = delete;
    ~PrivateChild() { (void)kill_and_reap(); }

    // Runs `path` with one argument, the process id of its parent (the guard),
    // so that it can tell whether it was orphaned before it set its own death
    // signal; with `envp`, `socket` as its standard input, /dev/null as its
    // standard output, its standard error inherited and no other descriptor.
    // The error number of a failed start otherwise.
    std::expected<void, int> start(const char* path, char* const* envp, int socket) noexcept;

    bool running() const noexcept { return guard_ > 0; }

    // The program's pid, as it was started (it may have ended since).
    pid_t program() const noexcept { return program_; }

    // Ends the program (SIGKILL) unless it ended already, and reaps it: how it
    // ended, when that can be told.
    std::optional<siginfo_t> kill_and_reap() noexcept;

    // Lets go of the processes without touching them (in a forked child,
    // whose parent they belong to).
    void forget() noexcept;

private:
    pid_t guard_ = -1;
    pid_t program_ = -1;
    int pidfd_ = -1;
    void* stacks_ = nullptr;  // the guard's and the program's until it executes
};

}  // namespace kiv::jit::detail
