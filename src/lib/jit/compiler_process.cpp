#include "compiler_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/pidfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "wire.hpp"

extern char** environ;

namespace kiv::jit::detail {

namespace {

std::unexpected<Failure> fail(errc code, std::string detail) {
    return std::unexpected(Failure{code, std::move(detail)});
}

std::string how_it_ended(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return "exited with status " + std::to_string(info.si_status);
    return "died of signal " + std::to_string(info.si_status);
}

// Owns what posix_spawn needs, so every way out releases it.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
};

// Whether the process closed its end (or spoke) while it had nothing to do: it
// ended between compilations, and the next one must not fail for that.
bool ended_while_idle(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0;
}

// The environment a compiler process starts with: the process's own as it was
// when this library was loaded. Compiler processes start on background threads,
// and reading environ there races with any setenv elsewhere (Python changes
// os.environ at will; setenv may reallocate the very array being read).
class LoadTimeEnvironment {
public:
    LoadTimeEnvironment() {
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) strings_.emplace_back(*e);
        for (auto& s : strings_) pointers_.push_back(s.data());
        pointers_.push_back(nullptr);
    }
    char* const* get() const noexcept { return pointers_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

// Never destroyed: background threads may still start processes while the
// process exits.
const LoadTimeEnvironment& load_time_environment = *new LoadTimeEnvironment;

}  // namespace

std::filesystem::path default_compiler_process() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&default_compiler_process), &info) == 0 || info.dli_fname == nullptr)
        return {};
    char* real = ::realpath(info.dli_fname, nullptr);
    if (real == nullptr) return {};
    std::filesystem::path library(real);
    std::free(real);
    return library.parent_path() / "kiv-jit";
}

CompilerProcess::CompilerProcess(std::filesystem::path executable, std::string host_identity)
    : executable_(std::move(executable)), identity_(std::move(host_identity)) {}

CompilerProcess::~CompilerProcess() { stop(); }

void CompilerProcess::interrupt() noexcept {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void CompilerProcess::after_fork_in_child() noexcept {
    // The parent's process and socket stay the parent's: close our copies only.
    if (fd_ >= 0) ::close(fd_);
    if (pidfd_ >= 0) ::close(pidfd_);
    fd_ = pidfd_ = -1;
    pid_ = -1;
    mutex_.unlock();
}

Result<void> CompilerProcess::start() {
    if (executable_.empty()) return fail(errc::jit_target, "no compiler process beside the library");
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return fail(errc::jit_target, std::string("socketpair: ") + std::strerror(errno));
    pid_t pid = -1;
    int spawned;
    {
        SpawnSetup setup;
        // The socket is its standard input and its only way back; standard
        // output is not ours to write to, standard error stays for crash reports.
        ::posix_spawn_file_actions_adddup2(&setup.actions, sv[1], 0);
        ::posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
        sigset_t none;
        sigemptyset(&none);
        ::posix_spawnattr_setsigmask(&setup.attributes, &none);
        ::posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK);
        std::string path = executable_.string();
        std::string parent = std::to_string(::getpid());
        char* argv[] = {path.data(), parent.data(), nullptr};
        spawned = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv,
                                load_time_environment.get());
    }
    ::close(sv[1]);
    if (spawned != 0) {
        ::close(sv[0]);
        return fail(errc::jit_target, "cannot start " + executable_.string() + ": " + std::strerror(spawned));
    }
    pid_ = pid;
    pidfd_ = ::pidfd_open(pid, 0);
    bool interrupted;
    {
        std::lock_guard lock(mutex_);
        fd_ = sv[0];
        interrupted = interrupted_;
    }
    if (interrupted) {
        stop();
        return fail(errc::jit_module, "the compiler is shutting down");
    }
    static constexpr wire::Kind first[] = {wire::Kind::hello, wire::Kind::failure};
    auto frame = wire::receive(fd_, first);
    if (frame && frame->kind == wire::Kind::hello) {
        if (auto identity = wire::read_hello(frame->payload); identity && *identity == identity_) return {};
        stop();
        return fail(errc::jit_target, "the compiler process compiles for another host");
    }
    std::optional<Failure> told;
    if (frame) told = wire::read_failure(frame->payload);
    std::string how = stop();
    if (told) return std::unexpected(*told);
    {
        // Interrupted while it said hello: the compiler is going, not the host.
        std::lock_guard lock(mutex_);
        if (interrupted_) return fail(errc::jit_module, "the compiler is shutting down");
    }
    return fail(errc::jit_target, "the compiler process did not start: it " + how);
}

Result<ObjectCode> CompilerProcess::build(const BuildSettings& settings, const KernelLayout& layout,
                                          const Piece& piece) {
    if (fd_ >= 0 && ended_while_idle(fd_)) stop();
    if (fd_ < 0) {
        if (auto started = start(); !started) return std::unexpected(started.error());
    }
    static constexpr wire::Kind answers[] = {wire::Kind::object, wire::Kind::failure};
    // A process that is gone may still have said why before it went: its
    // last words are read even when the request could not be sent.
    (void)wire::send(fd_, wire::compile(settings, layout, piece));
    auto frame = wire::receive(fd_, answers);
    if (frame && frame->kind == wire::Kind::object) {
        if (auto code = wire::read_object(frame->payload)) return std::move(*code);
    } else if (frame) {
        if (auto told = wire::read_failure(frame->payload)) return std::unexpected(*told);
    }
    // Gone, stopped, or talking nonsense: the next build starts a new one.
    return fail(errc::jit_module, "the compiler process " + stop() + " in the middle of a compilation");
}

std::string CompilerProcess::stop() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::string how = "ended";
    if (pid_ > 0) {
        if (pidfd_ >= 0)
            ::pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0);
        else
            ::kill(pid_, SIGKILL);
        siginfo_t info{};
        int waited;
        do {
            waited = pidfd_ >= 0 ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED)
                                 : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED);
        } while (waited != 0 && errno == EINTR);
        if (waited == 0) how = how_it_ended(info);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = -1;
    pidfd_ = -1;
    return how;
}

}  // namespace kiv::jit::detail
