#pragma once
// How one program is cut up for compilation. Instruction scheduling, register
// allocation and several IR passes cost more than linearly in the size of one
// function, and the scheduler more than linearly in the loads and stores of
// one block (it cannot tell register-file slots apart). So a long program
// becomes parts: functions of a bounded number of steps and of memory
// accesses, which hand values on through a register file in memory and store
// each output as soon as it is computed. Parts are grouped into pieces, and
// every piece is compiled into an object of its own: several compiler
// processes can work on one program at once, and a compilation somebody waits
// for goes ahead of others between two pieces.
//
// The steps are cut in the order of the highest input each one reads (an
// operand's is never higher, so the order is topological), which keeps the
// steps about the same columns together. A vector kernel's parts also read
// and write a bounded number of columns, and each part runs a tile of several
// blocks of points before the next part begins: a batch then streams a few
// columns at a time, as a loop written by hand over one column pair would,
// instead of every column of the program for every block.
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "kiv/graph.hpp"
#include "kiv/lib/jit.hpp"

namespace kiv::jit::detail {

inline constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;
// The most blocks of points a part runs in one call.
inline constexpr std::uint32_t kMostTileBlocks = 128;

// One step of a part. Operands name earlier steps of the same part; a var or
// seed reads input column x; a step with `load` set reads that register-file
// slot instead, a value an earlier part computed.
struct PartStep {
    rt::detail::Step step;
    std::uint32_t load = kNoSlot;
    std::uint32_t store = kNoSlot;  // also written to this slot, for later parts
    bool settle = false;            // a NaN it computes becomes the standard quiet NaN
};

struct Part {
    std::vector<PartStep> steps;
    // (step, output number): the outputs it stores, numbered across the three blocks.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> outputs;
};

// What the kernel looks like from the outside, the same for all its pieces.
struct KernelLayout {
    std::uint64_t inputs = 0;
    std::array<std::uint64_t, 3> blocks{0, 0, 0};
    std::uint32_t parts = 1;  // 1: the entry point computes the only part itself
    std::uint32_t slots = 0;  // register-file slots, each one value per lane
    // Blocks a part runs in one call: slot s of block b of a tile is vector
    // b * slots + s of the register file. 1 for a scalar or one-part kernel.
    std::uint32_t tile = 1;
    // The parts that compute the last block with outputs, which come first:
    // parts when every part is needed for it.
    std::uint32_t last_block_parts = 1;
};

// One compilation unit: consecutive parts, and with the first piece the entry
// point (the loop over points that calls every part).
struct Piece {
    bool entry = false;
    std::uint32_t first_part = 0;
    std::vector<Part> parts;
};

// The cut of one program: where its parts and pieces begin and which values
// cross parts. Pieces are made one at a time, when they are compiled.
class ProgramCut {
public:
    ProgramCut(const rt::Graph<double>& graph, std::uint32_t width);

    const KernelLayout& layout() const noexcept { return layout_; }
    std::size_t piece_count() const noexcept { return piece_start_.size(); }
    // `graph` is the one the cut was made from.
    Piece piece(const rt::Graph<double>& graph, std::size_t index) const;

private:
    KernelLayout layout_;
    std::vector<bool> settle_;
    std::vector<std::uint32_t> order_;        // the steps in the order they are cut
    std::vector<std::uint32_t> place_;        // per step: its place in order_
    std::vector<std::uint32_t> part_start_;   // first place of each part, then the step count
    std::vector<std::uint32_t> piece_start_;  // first part of each piece
    std::vector<std::uint32_t> slot_;         // per step: its register-file slot, or kNoSlot
    std::vector<std::uint64_t> first_output_;  // per step, then one more: its outputs in output_of_
    std::vector<std::uint64_t> output_of_;     // output numbers grouped by register
};

// Refuses (jit_module) a piece that does not fit its layout: an operand that is
// not an earlier step, an input or slot past the counts, an unknown operation,
// an output past the outputs, or parts the layout does not have.
Result<void> check_piece(const KernelLayout& layout, const Piece& piece);

}  // namespace kiv::jit::detail
