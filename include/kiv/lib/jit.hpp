#pragma once
// The JIT compiler of libkiv.so.1: compiles one program graph into a machine-code
// kernel that fills its output columns bit for bit as the interpreter does.
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/errc.hpp"
#include "kiv/graph.hpp"
#include "kiv/lib/export.hpp"
#include "kiv/options.hpp"
#include "kiv/want.hpp"

namespace kiv::jit {

// A failure reported as a value: code is jit_target..jit_lookup or no_device..device_launch.
struct Failure {
    errc code;
    std::string detail;
};

template <class T>
using Result = std::expected<T, Failure>;

// The columns a kernel reads and writes: inputs (symbols then seeds) and the
// sizes of the three output blocks.
struct KernelShape {
    std::uint64_t inputs = 0;
    std::uint64_t block0 = 0;
    std::uint64_t block1 = 0;
    std::uint64_t block2 = 0;
};

// inputs[k][j] is input k at point j; block_b[k][j] receives output k of block b at point j.
using EntryPoint = void (*)(const double* const* inputs, double* const* block0,
                            double* const* block1, double* const* block2, std::uint64_t n);

// A loaded kernel. Dropping the last reference frees its machine code.
class KIV_LIB_API Kernel {
public:
    virtual ~Kernel() = default;
    virtual EntryPoint entry() const noexcept = 0;
    virtual std::string_view symbol() const noexcept = 0;
    // Its relocatable object code (sealed for adoption), empty unless the
    // options asked to retain it.
    virtual std::span<const std::uint8_t> object() const noexcept = 0;
    // The entry point for a caller who reads only the last block that has
    // outputs (a sparse Jacobian or Hessian): it runs only the steps that block
    // needs, and may still write outputs of the other blocks, whose columns
    // the caller provides as for entry(). Null where no step would be left
    // out, and for code compiled before kiv had it. (kiv's own.)
    virtual EntryPoint last_block_entry() const noexcept = 0;
};

using KernelPtr = std::shared_ptr<const Kernel>;
using KernelFuture = std::shared_future<Result<KernelPtr>>;

class KIV_LIB_API Compiler {
public:
    virtual ~Compiler() = default;

    // Brings up the native target. At most once per process, under the caller's guard.
    static Result<std::unique_ptr<Compiler>> create();

    // Target triple, CPU and feature set: code for one host is never adopted on another.
    virtual std::string_view host_identity() const noexcept = 0;

    // Compiles the program of result kind `want` in the background, with the
    // effective options; the future is polled with zero wait. Code generation
    // runs in a compiler process of its own, so leaving this process at any
    // moment is safe and a crash there is only a Failure here.
    virtual KernelFuture compile_async(rt::GraphPtr graph, rt::Want want, const Options& options) = 0;

    // Somebody waits for the compilation of `graph` (the graph compile_async
    // received): it goes ahead of every compilation nobody waits for, at the
    // next moment a compiler process is free. Cheap, never blocks for long.
    virtual void expedite(const rt::Graph<double>& graph) noexcept = 0;

    // Links object code that this user's own process compiled earlier for
    // exactly this program and kind, with the code-generation settings these
    // effective options give, on this host, and that defines `symbol`: all of
    // it is authenticated and compared with what compile_async would compile
    // now. Anything else (foreign, altered, for another program, kind, setting
    // or host) is a Failure.
    virtual Result<KernelPtr> adopt(std::span<const std::uint8_t> code, std::string_view symbol,
                                    const rt::Graph<double>& graph, rt::Want want, const Options& options) = 0;

    // Stops the compilation in progress (its compiler process is killed) and
    // the background thread; queued and later compilations fail at once. The
    // object stays usable, so a thread still holding it never touches freed
    // memory. Idempotent.
    virtual void shutdown() noexcept = 0;

    // Whether the kernel compile_async would make is worth making: false for
    // one that runs one point at a time and whose code would outgrow the
    // processor's caches, where the interpreter is faster. (kiv's own.)
    virtual bool pays(const rt::Graph<double>& graph, const Options& options) const noexcept = 0;
};

}  // namespace kiv::jit
