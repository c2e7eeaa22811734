// Compile time of the JIT for chains of random operations, at the default
// levels (O3 IR pipeline, O1 code generation) and the host's natural width.
// Build: g++ -std=c++23 -O2 -Iinclude bench/jit_compile_time.cpp -Lbuild/ -lkiv -Wl,-rpath,$PWD/build
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "kiv/lib/jit.hpp"

using kiv::rt::Op;
using kiv::rt::detail::Step;
using kiv::rt::detail::StepKind;

// Builds an execution-form graph directly, without an arena. Each new step reads the step before
// it as operand 0, so the last step depends on the whole chain and no step is dead. The same
// length and seed give the same graph.
static std::shared_ptr<const kiv::rt::Graph<double>> chain(std::size_t length, std::uint64_t seed) {
    auto g = std::make_shared<kiv::rt::Graph<double>>();
    g->names = {"x", "y"};
    std::mt19937_64 rng(seed);
    g->steps.push_back({Op::var, StepKind::Plain, 0, 0, 0});
    g->steps.push_back({Op::var, StepKind::Plain, 1, 0, 0});
    const Op ops[] = {Op::add, Op::mul, Op::div, Op::sin, Op::exp, Op::sqrt, Op::max, Op::neg, Op::select};
    while (g->steps.size() < length) {
        auto last = static_cast<std::uint32_t>(g->steps.size() - 1);
        // Any register already written, last included: with two steps in place, last is 1 and
        // other is 0 or 1.
        auto other = static_cast<std::uint32_t>(rng() % (last + 1));
        Op op = ops[rng() % std::size(ops)];
        // About one step in eight is fused, with register 1 (the input y) as its third operand.
        if (rng() % 8 == 0)
            g->steps.push_back({Op::add, StepKind::Fma, last, other, 1});
        else
            g->steps.push_back({op, StepKind::Plain, last, other, 0});
    }
    // The final register is the sole output, matching the first block size of 1 below.
    g->output_registers = {static_cast<std::uint32_t>(g->steps.size() - 1)};
    g->outputs = g->output_registers;
    g->block_sizes = {1, 0, 0};
    return g;
}

int main(int argc, char** argv) {
    auto compiler = kiv::jit::Compiler::create();
    if (!compiler) {
        std::fprintf(stderr, "no JIT: %s\n", compiler.error().detail.c_str());
        return 1;
    }
    kiv::jit::Options options;  // defaults: O3 IR, O1 codegen, natural width
    if (argc > 1) options.codegen.lanes.width_ = static_cast<std::uint32_t>(std::atoi(argv[1]));
    for (std::size_t length : {std::size_t{30}, std::size_t{1000}, std::size_t{10000}, std::size_t{100000}}) {
        int reps = length <= 30 ? 20 : 1;
        double total = 0;
        for (int r = 0; r < reps; ++r) {
            // The seed changes with r, so repetitions compile different graphs; building them
            // stays outside the timed span.
            auto g = chain(length, length + r);
            auto t0 = std::chrono::steady_clock::now();
            // get() blocks until the kernel or an error is ready, so t1 covers the whole
            // compilation.
            auto k = (*compiler)->compile_async(g, kiv::rt::Want::Value, options).get();
            auto t1 = std::chrono::steady_clock::now();
            if (!k) {
                std::fprintf(stderr, "failed: %s\n", k.error().detail.c_str());
                return 1;
            }
            total += std::chrono::duration<double>(t1 - t0).count();
        }
        std::printf("%7zu steps: %8.3f s per compilation\n", length, total / reps);
        // Shows this result before the next, much longer length starts, even when stdout is a
        // pipe.
        std::fflush(stdout);
    }
}
