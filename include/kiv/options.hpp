#pragma once
// How an equation computes: which backend, and the code-generation settings a
// kernel is compiled (and a stored kernel matched) with.
#include <cstdint>
#include <string>

namespace kiv::jit {

enum class Backend : std::uint8_t { Interpret = 0, Compile = 1, Adapt = 2, Device = 3 };
enum class VecLib : std::uint8_t { None = 0, Auto = 1, Libmvec = 2 };
enum class Level : std::uint8_t { O0 = 0, O1 = 1, O2 = 2, O3 = 3 };

struct Lanes {
    std::uint32_t width_ = 0;  // 0: not stated
    bool operator==(const Lanes&) const = default;
};

struct Codegen {
    Lanes lanes{};
    Level opt_level = Level::O3;
    Level codegen_level = Level::O1;
    bool slp = false;
    bool loop_vectorize = false;
    VecLib veclib = VecLib::None;
    bool contract = true;
    bool operator==(const Codegen&) const = default;
};

struct Options {
    Backend backend = Backend::Interpret;
    std::uint64_t points = 1;
    Codegen codegen{};
    std::uint64_t warm_points = 65536;
    std::uint64_t hot_points = 1048576;
    bool time_passes = false;
    bool retain_object = true;
    std::string cache_dir;
    std::string device;
    // Threads a batch sweep may split across; 0: the CPUs this process may
    // use. Not saved in graph files, like cache_dir.
    std::uint32_t threads = 0;
    // Seconds a compiler process may make no progress (send nothing and use no
    // processor time) while it starts or compiles, before it is taken for
    // stuck: it is killed (the next compilation starts another) and the
    // compilation fails, so the kind stays interpreted. 0 or infinity: no
    // bound. Neither saved in graph files nor pickled.
    double compile_timeout = 60.0;
    bool operator==(const Options&) const = default;
};

}  // namespace kiv::jit
