#pragma once
// The library's end of its compiler process: the helper executable kiv-jit,
// beside libkiv.so.1, that runs LLVM's IR pipeline and code generation. It is
// started on first need by the thread that asks for a compilation, and it dies
// with that thread (a death signal) or when its socket closes; a process that
// dies, talks nonsense (a frame that does not hold, an object that is not one
// of a kernel, object_check.hpp) or makes no progress for the time allowed
// (it sends nothing and uses no processor time: it never greets, never
// answers, stops halfway through a frame, or is stopped) is killed and fails
// the compilation in progress, and the next one starts a new process. A
// process that computes is never cut short: the entry piece of a program of
// millions of steps takes tens of seconds. Nothing it sends back is trusted (see wire.hpp). It is
// the library's child alone (private_child.hpp).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "kiv/lib/jit.hpp"
#include "object_code.hpp"
#include "pieces.hpp"
#include "private_child.hpp"

namespace kiv::jit::detail {

// kiv-jit in the directory of the library that holds this code, found through
// the loader, never through the environment; empty when it cannot be named.
std::filesystem::path default_compiler_process();

class CompilerProcess {
public:
    // `host_identity` is what the process must report, or it is not used.
    CompilerProcess(std::filesystem::path executable, std::string host_identity);
    ~CompilerProcess();
    CompilerProcess(const CompilerProcess&) = delete;
    CompilerProcess& operator=(const CompilerProcess&) = delete;

    // How long the process may make no progress (send nothing and use no
    // processor time) while it starts or builds a piece; max(): no bound.
    using Bound = std::chrono::steady_clock::duration;

    // Object code for one piece of a program, or why not. Blocks until the
    // process answers, or until it made no progress for `bound` (a process
    // started for it included); one caller at a time, which should be a
    // thread that lives as long as the process is wanted.
    Result<ObjectCode> build(const BuildSettings& settings, const KernelLayout& layout, const Piece& piece,
                             Bound bound);

    // From any thread: a build in progress, and every later one, fails at once.
    void interrupt() noexcept;

    // Ends the process now, if one runs; the next build starts another.
    void close() noexcept { stop(); }

    // Around fork(): nothing changes hands in the middle, and the child drops
    // the parent's process without touching it.
    void before_fork() noexcept { mutex_.lock(); }
    void after_fork_in_parent() noexcept { mutex_.unlock(); }
    void after_fork_in_child() noexcept;

private:
    Result<void> start(Bound bound);
    // Kills and reaps the process; says how it ended when it had ended on its own.
    std::string stop() noexcept;

    std::filesystem::path executable_;
    std::string identity_;
    std::uint16_t machine_;  // of the objects it may send
    std::mutex mutex_;  // fd_ and interrupted_, against interrupt() and fork
    int fd_ = -1;
    bool interrupted_ = false;
    PrivateChild child_;
};

}  // namespace kiv::jit::detail
