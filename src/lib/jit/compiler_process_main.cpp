// The compiler process itself (the body of kiv-jit): reads pieces of programs
// from its standard input, a socket to the library, and answers each with
// object code or a failure, one at a time, until the socket closes or its
// parent dies.
#include <csignal>
#include <cstdlib>
#include <exception>
#include <new>

#include <sys/prctl.h>
#include <unistd.h>

#include "host.hpp"
#include "internal.hpp"
#include "object_code.hpp"
#include "pieces.hpp"
#include "wire.hpp"

namespace kiv::jit::detail {

namespace {

constexpr int kSocket = 0;

Result<ObjectCode> compile_one(const Host& host, std::span<const std::uint8_t> payload) {
    auto request = wire::read_compile(payload);
    if (!request) return std::unexpected(Failure{errc::jit_module, "a malformed compilation request"});
    if (auto ok = check_piece(request->layout, request->piece); !ok) return std::unexpected(ok.error());
    try {
        return build_object(host, request->layout, request->piece, request->settings);
    } catch (const std::bad_alloc&) {
        return std::unexpected(Failure{errc::jit_module, "out of memory"});
    }
}

}  // namespace

int compiler_process_main(int argc, char** argv) {
    // Die with the thread that started us; if it is already gone, leave now.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc < 2 || std::to_string(::getppid()) != argv[1]) ::_exit(0);
    // The process runs in a session of its own, out of reach of the
    // terminal's Ctrl-C and Ctrl-Z; sent by hand, these are the user's
    // process's business too: its compilation goes on, and it never stops.
    for (int sig : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU}) ::signal(sig, SIG_IGN);

    auto host = detect_host();
    if (!host) {
        wire::send(kSocket, wire::failure(host.error()));
        ::_exit(1);
    }
    if (!wire::send(kSocket, wire::hello(host->identity))) ::_exit(0);
    static constexpr wire::Kind requests[] = {wire::Kind::compile};
    for (;;) {
        auto frame = wire::receive(kSocket, requests);
        // No destructors and no exit handlers: LLVM's state is simply dropped.
        if (!frame) ::_exit(0);
        auto result = compile_one(*host, frame->payload);
        const auto answer = result ? wire::object(*result) : wire::failure(result.error());
        if (!wire::send(kSocket, answer)) ::_exit(0);
    }
}

}  // namespace kiv::jit::detail
