#pragma once
// The table of result kinds: what each kind's program computes in its three
// output blocks, the seeds it reads, the results a method call returns, what
// it does for several outputs, and what a bound call and kiv.dask may ask of
// it. Every place that treats kinds apart reads the kind's row. A new kind is
// one row here, plus the construction of any new block content
// (equation/derivatives.cpp) and its facts in block_facts.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kiv/want.hpp"

namespace kiv::rt {

// What an output block of a kind's program holds.
enum class Block : std::uint8_t {
    none = 0,
    outputs = 1,   // the equation's outputs
    jacobian = 2,  // the non-zero Jacobian entries (the Jacobian pattern's)
    hessian = 3,   // the first output's compressed Hessian entries
    hvp = 4,       // one Hessian-vector component per symbol
    vjp = 5,       // one vector-Jacobian component per symbol
    jvp = 6,       // one tangent per output
};
inline constexpr std::size_t block_count = 7;

// How a block's columns reach its result array.
enum class Layout : std::uint8_t {
    none,     // no result
    rows,     // each column is a row of the result, n points long
    scatter,  // each entry is its cell of a dense (outputs, symbols) result;
              // cells no entry reaches are zeroed after the sweep
    recover,  // the entries go to scratch columns, and the dense result is
              // recovered from them after the sweep
};

// A block's result array, and what a method call returns for it: a leading
// output axis (dropped for one output) when per_output, then symbol_axes
// axes of the symbol count, then the point axis when the point had one.
// scalar: a float instead, for one output at a point without a point axis.
struct BlockFacts {
    Layout layout;
    bool per_output;
    std::uint8_t symbol_axes;
    bool scalar;
};

inline constexpr std::array<BlockFacts, block_count> block_facts{{
    {Layout::none, false, 0, false},    // none
    {Layout::rows, true, 0, true},      // outputs: the value, (outputs)
    {Layout::scatter, true, 1, false},  // jacobian: (outputs, symbols)
    {Layout::recover, true, 2, false},  // hessian: (symbols, symbols) of its one output
    {Layout::rows, true, 1, false},     // hvp: (symbols) of its one output
    {Layout::rows, false, 1, false},    // vjp: (symbols)
    {Layout::rows, true, 0, false},     // jvp: (outputs), an array also for one output
}};

constexpr const BlockFacts& facts(Block b) noexcept { return block_facts[static_cast<std::size_t>(b)]; }

// The inputs a kind's program reads after the symbols.
enum class Seeds : std::uint8_t {
    none,
    direction,  // one per symbol, read like a point (by name from a dictionary)
    weights,    // one per output, never read by name
};

// What a kind does for an equation that has other than one output.
enum class Several : std::uint8_t {
    answered,   // as for one
    refused,    // not_univariate, before any argument is read; it has no
                // program then, and a bound call of it is sized from the
                // JACOBIAN program, whose first two blocks are its own
    one_point,  // each output's answer apart, at one point only (a batch of
                // other than one point is refused with wrong_column_count);
                // refused for a bound call (wrong_column_count)
};

// The arrays a bound call allocates: the value (outputs), the first-order
// array (outputs, symbols) and the Hessian (symbols, symbols).
enum CallArrays : std::uint8_t { call_value = 1, call_first_order = 2, call_hessian = 4 };
// The block content whose result shape each of those arrays takes, in bit
// order; never a float.
inline constexpr std::array<Block, 3> call_blocks{Block::outputs, Block::jacobian, Block::hessian};

struct KindRow {
    Want want;
    std::string_view method;  // the Equation method that answers it
    std::array<Block, 3> blocks;
    Seeds seeds;
    Several several;
    std::uint8_t call;  // CallArrays

    // The seed inputs its program reads after the nsym symbols.
    constexpr std::uint64_t seed_count(std::uint64_t nsym, std::uint64_t nout) const noexcept {
        return seeds == Seeds::direction ? nsym : seeds == Seeds::weights ? nout : 0;
    }
    // Whether a bound call runs it: a Call gives the point's columns only.
    constexpr bool bound() const noexcept { return seeds == Seeds::none; }
    // Whether kiv.dask.apply maps it: a chunk of points is all a task gets.
    constexpr bool mapped() const noexcept { return seeds == Seeds::none; }
};

inline constexpr std::array<KindRow, want_count> kinds{{
    {Want::Value, "evaluate", {Block::outputs, Block::none, Block::none}, Seeds::none, Several::answered,
     call_value},
    {Want::Jacobian, "jacobian", {Block::outputs, Block::jacobian, Block::none}, Seeds::none, Several::answered,
     call_value | call_first_order},
    {Want::Hessian, "hessian", {Block::outputs, Block::jacobian, Block::hessian}, Seeds::none, Several::one_point,
     call_value | call_first_order | call_hessian},
    {Want::Hvp, "hvp", {Block::outputs, Block::jacobian, Block::hvp}, Seeds::direction, Several::refused,
     call_value | call_first_order},
    {Want::Vjp, "vjp", {Block::outputs, Block::vjp, Block::none}, Seeds::weights, Several::answered,
     call_value | call_first_order},
    {Want::Jvp, "jvp", {Block::outputs, Block::jvp, Block::none}, Seeds::direction, Several::answered,
     call_value | call_first_order},
    {Want::Gradient, "gradient", {Block::none, Block::jacobian, Block::none}, Seeds::none, Several::answered,
     call_first_order},
}};

constexpr const KindRow& kind(Want w) noexcept { return kinds[static_cast<std::size_t>(w)]; }

// Calls visit.template operator()<K>() with K the index of w's row, through
// one table of entry points: code that reads kinds[K] there is compiled once
// per kind with its row known, so what it asks of the row costs nothing at
// run time (a request's hot path reads it this way).
template <class Visit>
decltype(auto) for_kind(Want w, Visit&& visit) {
    using V = std::remove_reference_t<Visit>;
    using Result = decltype(visit.template operator()<0>());
    return [&]<std::size_t... K>(std::index_sequence<K...>) -> Result {
        static constexpr Result (*entries[])(V&) = {[](V& v) -> Result { return v.template operator()<K>(); }...};
        return entries[static_cast<std::size_t>(w)](visit);
    }(std::make_index_sequence<want_count>{});
}

// What the request path takes for granted of every row: rows in Want order;
// results in block order, one per block that holds something, at most one
// scattered and one recovered; and a bound call that runs a kind allocates
// exactly the arrays of its blocks, so that its results line up with them.
constexpr bool rows_hold() {
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        const KindRow& row = kinds[k];
        if (static_cast<std::size_t>(row.want) != k) return false;
        int scattered = 0, recovered = 0;
        for (Block b : row.blocks) {
            scattered += facts(b).layout == Layout::scatter;
            recovered += facts(b).layout == Layout::recover;
        }
        if (scattered > 1 || recovered > 1) return false;
        const std::uint8_t arrays = (row.blocks[0] != Block::none ? call_value : 0) |
                                    (row.blocks[1] != Block::none ? call_first_order : 0) |
                                    (row.blocks[2] != Block::none ? call_hessian : 0);
        if (row.bound() && arrays != row.call) return false;
    }
    return true;
}
static_assert(rows_hold());

}  // namespace kiv::rt
