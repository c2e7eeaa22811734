#pragma once
// Every piece of LLVM work this process still does itself (bringing the JIT
// up, linking object code, giving a kernel's code back) runs inside one gate.
//
// The process may leave at any moment through C exit(), from any thread, and
// exit() destroys LLVM's static objects. The gate's exit handler is registered
// once the JIT is up, after LLVM made its static objects, so it runs before
// they are destroyed: it waits for the work inside the gate (a link takes about
// a millisecond) and closes it, and nothing enters afterwards. Leaving by any
// other route (_exit, a fatal signal) runs no destructors at all.
//
// fork() holds the gate as well, so a child never inherits the JIT halfway
// through a change.
namespace kiv::jit::detail {

class LlvmSection {
public:
    LlvmSection();
    ~LlvmSection();
    LlvmSection(const LlvmSection&) = delete;
    LlvmSection& operator=(const LlvmSection&) = delete;
    // False once the process exits: the work must be skipped.
    explicit operator bool() const noexcept { return open_; }

private:
    bool open_;
};

// Registers the exit handler; once per process, later calls do nothing.
void close_llvm_gate_at_exit();

// For the fork handlers only.
void hold_llvm_gate() noexcept;
void release_llvm_gate() noexcept;

}  // namespace kiv::jit::detail
