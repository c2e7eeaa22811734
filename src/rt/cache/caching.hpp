#pragma once
// The last-value cache: per result kind, the last single point, its results and
// (for interpreted programs) every register, so a repeated point is a copy and
// a point that changed in a few coordinates re-runs only what they reach.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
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
    // Shared, not a bare address: while the slot names a program, that program's
    // graph stays alive, so a later graph can never reuse its address and be
    // mistaken for it.
    std::shared_ptr<const Graph<T>> graph;
    std::vector<T> point;
    std::vector<T> results;
    std::vector<T> state;
    bool valid = false;
};

namespace detail {

// For one program: which instructions read each register and each input.
struct DependencyIndex {
    GraphPtr graph;  // shared for the same reason as LastValue::graph
    std::vector<std::uint64_t> successor_starts;
    std::vector<std::uint64_t> successors;
    std::vector<std::uint32_t> reader_starts;
    std::vector<std::uint32_t> readers;
    std::uint64_t count = 0;

    void build(const GraphPtr& g);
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
    // caller has released the host's lock, so no holder can wait on us.
    // A kind's index is only used under its slot's exclusive lock, so it is
    // dropped here too and the old programs it names can be freed.
    void invalidate() {
        if (!cache) return;
        for (std::size_t k = 0; k < want_count; ++k) {
            Slot& s = (*cache)[k];
            std::unique_lock guard(s.lock);
            s.inputs = s.outputs = s.registers = 0;
            s.graph.reset();
            s.valid = false;
            indexes[k].graph.reset();
        }
    }
};

}  // namespace detail
}  // namespace kiv::rt
