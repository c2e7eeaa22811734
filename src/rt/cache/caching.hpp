#pragma once
// The last-value cache: per result kind, the last single point, its results and
// (for interpreted programs) every register, so a repeated point is a copy and
// a point that changed in a few coordinates re-runs only what they reach.
#include <array>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "kiv/graph.hpp"
#include "kiv/want.hpp"

namespace kiv::rt {

template <class T>
struct LastValue {
    std::shared_mutex lock;
    std::uint64_t inputs = 0;
    std::uint64_t outputs = 0;
    std::uint64_t registers = 0;
    const void* graph = nullptr;
    std::vector<T> point;
    std::vector<T> results;
    std::vector<T> state;
    bool valid = false;
};

namespace detail {

// For one program: which instructions read each register and each input.
struct DependencyIndex {
    const void* graph = nullptr;
    std::vector<std::uint64_t> successor_starts;
    std::vector<std::uint64_t> successors;
    std::vector<std::uint32_t> reader_starts;
    std::vector<std::uint32_t> readers;
    std::uint64_t count = 0;

    void build(const Graph<double>& g);
};

template <class Derived, class T, class Slot>
class Caching {
public:
    std::unique_ptr<std::array<Slot, want_count>> cache;
    std::array<DependencyIndex, want_count> indexes;

    explicit Caching(bool remember) {
        if (remember) cache = std::make_unique<std::array<Slot, want_count>>();
    }

    // Empties every slot (the options changed). Waits for each slot's lock; the
    // caller has released the interpreter lock, so no holder can wait on us.
    void invalidate() {
        if (!cache) return;
        for (Slot& s : *cache) {
            std::unique_lock guard(s.lock);
            s.inputs = s.outputs = s.registers = 0;
            s.graph = nullptr;
            s.valid = false;
        }
    }
};

}  // namespace detail
}  // namespace kiv::rt
