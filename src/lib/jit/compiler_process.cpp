#include "compiler_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "object_check.hpp"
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

// Whether a process used processor time since last asked: one that computes
// makes progress, however long one piece takes; one that waits for nothing,
// or is stopped, does not.
class Working {
public:
    explicit Working(pid_t pid) : known_(pid > 0 && ::clock_getcpuclockid(pid, &clock_) == 0) { (void)now(); }
    bool operator()() {
        const auto before = last_;
        return now() && last_ != before;
    }

private:
    bool now() {
        timespec t{};
        if (!known_ || ::clock_gettime(clock_, &t) != 0) return false;
        last_ = std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
        return true;
    }
    clockid_t clock_{};
    bool known_;
    std::int64_t last_ = -1;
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
    : executable_(std::move(executable)), identity_(std::move(host_identity)),
      machine_(elf_machine(std::string_view(identity_).substr(0, identity_.find(';')))) {}

CompilerProcess::~CompilerProcess() { stop(); }

void CompilerProcess::interrupt() noexcept {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void CompilerProcess::after_fork_in_child() noexcept {
    // The parent's process and socket stay the parent's: close our copies only.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    child_.forget();
    mutex_.unlock();
}

Result<void> CompilerProcess::start(Bound bound) {
    if (executable_.empty()) return fail(errc::jit_target, "no compiler process beside the library");
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return fail(errc::jit_target, std::string("socketpair: ") + std::strerror(errno));
    {
        const std::string path = executable_.string();
        auto started = child_.start(path.c_str(), load_time_environment.get(), sv[1]);
        ::close(sv[1]);
        if (!started) {
            ::close(sv[0]);
            return fail(errc::jit_target, "cannot start " + path + ": " + std::strerror(started.error()));
        }
    }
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
    io::Patience patience(bound, Working(child_.program()));
    auto frame = wire::receive(fd_, first, &patience);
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
    if (patience.ran_out())
        return fail(errc::jit_target, "the compiler process made no progress in the time allowed; killed");
    return fail(errc::jit_target, "the compiler process did not start: it " + how);
}

Result<ObjectCode> CompilerProcess::build(const BuildSettings& settings, const KernelLayout& layout,
                                          const Piece& piece, Bound bound) {
    if (fd_ >= 0 && ended_while_idle(fd_)) stop();
    if (fd_ < 0) {
        if (auto started = start(bound); !started) return std::unexpected(started.error());
    }
    static constexpr wire::Kind answers[] = {wire::Kind::object, wire::Kind::failure};
    io::Patience patience(bound, Working(child_.program()));
    // A process that is gone may still have said why before it went: its
    // last words are read even when the request could not be sent.
    (void)wire::send(fd_, wire::compile(settings, layout, piece), &patience);
    auto frame = wire::receive(fd_, answers, &patience);
    if (frame && frame->kind == wire::Kind::object) {
        if (auto code = wire::read_object(frame->payload)) {
            auto problem = check_object(code->bytes, settings.symbol, machine_);
            if (!problem) return std::move(*code);
            // Whatever made it, this process is not to be trusted with the next piece.
            stop();
            return fail(errc::jit_module, "the compiler process sent " + *problem + "; killed");
        }
    } else if (frame) {
        if (auto told = wire::read_failure(frame->payload)) return std::unexpected(*told);
    }
    // Gone, stuck, stopped, or talking nonsense: the next build starts a new one.
    const std::string how = stop();
    if (patience.ran_out())
        return fail(errc::jit_module, "the compiler process made no progress in the time allowed; killed");
    return fail(errc::jit_module, "the compiler process " + how + " in the middle of a compilation");
}

std::string CompilerProcess::stop() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::string how = "ended";
    if (auto info = child_.kill_and_reap()) how = how_it_ended(*info);
    return how;
}

}  // namespace kiv::jit::detail
