// The compiler process is started as the library's child alone: the
// program's own wait() never sees it, it runs in a session of its own with the
// socket as its only descriptor besides standard output and error, and the
// library alone reaps it.
#include <gtest/gtest.h>

#include <expected>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include <sys/stat.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "jit/private_child.hpp"

namespace {

using kiv::jit::detail::PrivateChild;

extern "C" char** environ;

struct Socket {
    int ours = -1, theirs = -1;
    Socket() {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ours = sv[0], theirs = sv[1];
    }
    ~Socket() {
        ::close(ours);
        ::close(theirs);
    }
};

// Runs the shell script `script` with the socket as its standard input.
std::expected<void, int> start_script(PrivateChild& child, const std::string& dir, const std::string& script,
                                      int socket) {
    const std::string path = dir + "/script";
    {
        std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    }
    ::chmod(path.c_str(), 0700);
    return child.start(path.c_str(), environ, socket);
}

std::string read_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

// Whether the process is a zombie: ended, not yet reaped.
bool zombie(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    const auto paren = all.rfind(')');
    return paren != std::string::npos && all.compare(paren + 1, 3, " Z ") == 0;
}

struct TempDir {
    std::string path;
    TempDir() {
        std::string tmpl = "/tmp/kiv-child-XXXXXX";
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// The program's parent is the guard, which is this process's child, leads a
// session of its own and is never reported to waitpid(-1); the program holds
// no descriptor it was not given; the guard ends as the program did.
TEST(PrivateChild, TheProgramsWaitNeverSeesIt) {
    TempDir dir;
    Socket s;
    int leak[2];  // a descriptor this process leaves open for its children
    ASSERT_EQ(::pipe(leak), 0);
    PrivateChild child;
    const char* script = "echo $$ $1 >&0; set -- $(cat /proc/$$/stat); echo $4 $6 >&0; exec sleep 60";
    ASSERT_TRUE(start_script(child, dir.path, script, s.theirs));
    ::close(s.theirs), s.theirs = -1;
    std::istringstream first(read_line(s.ours)), second(read_line(s.ours));
    pid_t program = 0, argument = 0, parent = 0, session = 0;
    first >> program >> argument;
    second >> parent >> session;
    EXPECT_EQ(argument, parent);
    EXPECT_EQ(session, parent) << "the guard leads a session of its own";
    EXPECT_NE(parent, ::getpid());
    ::close(leak[1]);
    char c;
    EXPECT_EQ(::read(leak[0], &c, 1), 0) << "the program holds a descriptor it was not given";
    ::close(leak[0]);

    // The program ends; the guard, ended as it did and not yet reaped, is
    // still not reported to waitpid(-1).
    ASSERT_EQ(::kill(program, SIGTERM), 0);
    for (int i = 0; i < 500 && !zombie(parent); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(zombie(parent));
    int status = 0;
    EXPECT_NE(::waitpid(-1, &status, WNOHANG), parent);

    auto info = child.kill_and_reap();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->si_pid, parent);
    EXPECT_EQ(info->si_code, CLD_KILLED);
    EXPECT_EQ(info->si_status, SIGTERM);
    EXPECT_FALSE(child.running());
    EXPECT_NE(::kill(parent, 0), 0) << "reaped, not a zombie";
}

// Killing ends the program and reaps the guard, which reports SIGKILL.
TEST(PrivateChild, KillEndsTheProgram) {
    TempDir dir;
    Socket s;
    PrivateChild child;
    ASSERT_TRUE(start_script(child, dir.path, "echo $$ >&0; exec sleep 60", s.theirs));
    const pid_t program = std::stoi(read_line(s.ours));
    auto info = child.kill_and_reap();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->si_code, CLD_KILLED);
    EXPECT_EQ(info->si_status, SIGKILL);
    for (int i = 0; i < 500 && ::kill(program, 0) == 0 && !zombie(program); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(::kill(program, 0) != 0 || zombie(program)) << "the program outlived its guard";
}

TEST(PrivateChild, AFailedStartSaysWhy) {
    Socket s;
    PrivateChild child;
    auto started = child.start("/nonexistent/kiv-jit", environ, s.theirs);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), ENOENT);
    EXPECT_FALSE(child.running());
}

}  // namespace
