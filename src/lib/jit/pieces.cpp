#include "pieces.hpp"

#include <algorithm>
#include <unordered_map>

#include "codegen.hpp"

namespace kiv::jit::detail {

namespace {

using rt::Op;
using rt::detail::Step;
using rt::detail::StepKind;

// A part holds at most this much work (a step weighs 1, a library call one per
// lane) and this many memory accesses (register-file loads and stores, and two
// for an output: its column pointer and the store). Within these bounds LLVM's
// cost per step no longer grows with the part, and the call of a part and its
// register-file traffic stay small beside its work.
constexpr std::uint64_t kPartWeight = 1024;
constexpr std::uint64_t kPartMemory = 256;
// A vector kernel's part reads and writes at most this many columns, and a
// tile's register file stays within this many bytes (about a second-level
// cache). Measured on the 100-symbol gradient at 10^4 points: 64 columns and
// 32 blocks 1.23x a loop written by hand, 48 columns and 128 blocks 1.01x,
// 96 columns 1.36x: past what the prefetchers follow the streams collide.
constexpr std::uint64_t kPartColumns = 48;
constexpr std::uint64_t kTileBytes = 1024 * 1024;
// A piece holds parts up to this much work: large enough that starting a
// compilation costs little beside it, small enough that several processes
// share a long program and a wanted compilation need not wait long for one.
constexpr std::uint64_t kPieceWeight = 4096;

// The distinct registers a step reads, at most three.
struct Operands {
    std::array<std::uint32_t, 3> r{};
    std::size_t n = 0;
    void add(std::uint32_t x) {
        for (std::size_t i = 0; i < n; ++i)
            if (r[i] == x) return;
        r[n++] = x;
    }
};

Operands distinct_operands(const Step& s) {
    Operands o;
    for (auto r : rt::detail::operands(s)) o.add(r);
    return o;
}

// Constants and inputs are read again where a later part needs them, rather
// than handed on through the register file.
bool leaf(const Step& s) {
    return s.kind == StepKind::Plain && (s.op == Op::constant || s.op == Op::var || s.op == Op::seed);
}

std::unexpected<Failure> bad(std::string what) { return std::unexpected(Failure{errc::jit_module, std::move(what)}); }

}  // namespace

ProgramCut::ProgramCut(const rt::Graph<double>& g, std::uint32_t width) {
    const auto& steps = g.steps;
    const auto n = static_cast<std::uint32_t>(steps.size());
    layout_.inputs = g.input_count();
    layout_.blocks = g.block_sizes;
    settle_ = settled_nans(g);

    first_output_.assign(std::size_t{n} + 1, 0);
    for (auto r : g.output_registers) ++first_output_[r + 1];
    for (std::uint32_t i = 0; i < n; ++i) first_output_[i + 1] += first_output_[i];
    output_of_.resize(g.output_registers.size());
    {
        std::vector<std::uint64_t> at(first_output_.begin(), first_output_.end() - 1);
        for (std::uint64_t o = 0; o < g.output_registers.size(); ++o) output_of_[at[g.output_registers[o]]++] = o;
    }

    // A kernel that runs one point at a time puts the steps the last block
    // with outputs needs first, so that a caller who reads only that block
    // (a sparse Jacobian or Hessian) runs only their parts. `needed` marks them.
    std::vector<char> needed(n, 1);
    std::uint32_t first_steps = n;
    if (width == 1 && n > kPartWeight) {
        std::uint64_t from = 0, to = 0;  // the outputs of the last block that has some
        for (std::size_t b = 0, at = 0; b < 3; at += g.block_sizes[b++])
            if (g.block_sizes[b] != 0) from = at, to = at + g.block_sizes[b];
        std::fill(needed.begin(), needed.end(), 0);
        for (std::uint64_t o = from; o < to; ++o) needed[g.output_registers[o]] = 1;
        for (std::uint32_t i = n; i-- > 0;)
            if (needed[i])
                for (auto r : rt::detail::operands(steps[i])) needed[r] = 1;
        first_steps = static_cast<std::uint32_t>(std::count(needed.begin(), needed.end(), 1));
        if (first_steps == 0) {
            std::fill(needed.begin(), needed.end(), 1);
            first_steps = n;
        }
    }

    // The order of the cut: the needed steps, then the others, each by the
    // highest input a step reads (a counting sort, stable, so steps of one
    // key keep their order).
    {
        std::vector<std::uint32_t> key(n, 0);
        std::uint32_t top = 0;
        for (std::uint32_t i = 0; i < n; ++i) {
            const auto& s = steps[i];
            if (s.kind == StepKind::Plain && (s.op == Op::var || s.op == Op::seed)) key[i] = s.x;
            for (auto r : rt::detail::operands(s)) key[i] = std::max(key[i], key[r]);
            top = std::max(top, key[i]);
        }
        std::vector<std::uint32_t> at(2 * (std::size_t{top} + 1) + 1, 0);
        auto bucket = [&](std::uint32_t i) { return (needed[i] ? 0 : std::size_t{top} + 1) + key[i]; };
        for (std::uint32_t i = 0; i < n; ++i) ++at[bucket(i) + 1];
        for (std::size_t k = 0; k + 1 < at.size(); ++k) at[k + 1] += at[k];
        order_.resize(n);
        place_.resize(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            place_[i] = at[bucket(i)]++;
            order_[place_[i]] = i;
        }
    }

    // The place of the last step that reads each step (its own when none
    // does): outputs are stored where they are computed and keep nothing alive.
    std::vector<std::uint32_t> last(n);
    for (std::uint32_t p = 0; p < n; ++p) {
        last[p] = p;
        const auto ops = distinct_operands(steps[order_[p]]);
        for (std::size_t k = 0; k < ops.n; ++k) last[place_[ops.r[k]]] = p;
    }

    // Parts, greedily: a part ends once its work, its memory accesses or (in
    // a vector kernel) the columns it reads and writes reach their bound.
    // `live` counts the values of the part still needed later, each a store
    // into the register file if the part ended here.
    const bool tiled = width > 1;
    std::vector<std::uint64_t> part_weight;
    {
        std::vector<std::uint32_t> loaded_in(n, kNoSlot);
        std::uint32_t start = 0, part = 0;
        std::uint64_t weight = 0, memory = 0, live = 0, columns = 0;
        part_start_.push_back(0);
        for (std::uint32_t p = 0; p < n; ++p) {
            const std::uint32_t i = order_[p];
            const auto& s = steps[i];
            const auto ops = distinct_operands(s);
            for (std::size_t k = 0; k < ops.n; ++k) {
                const auto j = ops.r[k];
                const auto q = place_[j];
                if (q < start) {
                    if (loaded_in[j] != part) {
                        loaded_in[j] = part;
                        // An input again costs its column pointer and its value.
                        const bool column = leaf(steps[j]) && steps[j].op != Op::constant;
                        memory += !leaf(steps[j]) ? 1 : column ? 2 : 0;
                        columns += column;
                    }
                } else if (last[q] == p && !leaf(steps[j])) {
                    --live;
                }
            }
            if (last[p] > p && !leaf(s)) ++live;
            weight += s.kind == StepKind::Plain && calls_library(s.op) ? width : 1;
            const std::uint64_t stored = first_output_[i + 1] - first_output_[i];
            memory += 2 * stored;
            columns += stored + (s.kind == StepKind::Plain && (s.op == Op::var || s.op == Op::seed));
            if (p + 1 < n && (weight >= kPartWeight || memory + live >= kPartMemory ||
                              (tiled && columns >= kPartColumns) || p + 1 == first_steps)) {
                part_start_.push_back(p + 1);
                part_weight.push_back(weight);
                start = p + 1;
                ++part;
                weight = memory = live = columns = 0;
            }
        }
        part_start_.push_back(n);
        part_weight.push_back(weight);
    }
    layout_.parts = static_cast<std::uint32_t>(part_start_.size() - 1);
    layout_.last_block_parts = layout_.parts;
    if (first_steps < n)
        layout_.last_block_parts = static_cast<std::uint32_t>(
            std::find(part_start_.begin(), part_start_.end(), first_steps) - part_start_.begin());

    // Register-file slots for the values a later part reads; a slot is taken
    // again only by a part after the last one that reads it.
    if (layout_.parts > 1) {
        std::vector<std::uint32_t> part_of(n);
        for (std::uint32_t q = 0; q < layout_.parts; ++q)
            std::fill(part_of.begin() + part_start_[q], part_of.begin() + part_start_[q + 1], q);
        slot_.assign(n, kNoSlot);
        std::vector<std::vector<std::uint32_t>> release(layout_.parts);
        std::vector<std::uint32_t> free;
        std::uint32_t current = 0;
        for (std::uint32_t p = 0; p < n; ++p) {
            while (current < part_of[p]) {
                free.insert(free.end(), release[current].begin(), release[current].end());
                release[current].clear();
                ++current;
            }
            const auto until = part_of[last[p]];
            if (until == part_of[p] || leaf(steps[order_[p]])) continue;
            std::uint32_t slot;
            if (free.empty()) {
                slot = layout_.slots++;
            } else {
                slot = free.back();
                free.pop_back();
            }
            slot_[order_[p]] = slot;
            release[until].push_back(slot);
        }
        // As many blocks a tile as keep its register file within the bound.
        if (tiled) {
            const std::uint64_t bytes = std::uint64_t{std::max<std::uint32_t>(layout_.slots, 1)} * width * 8;
            layout_.tile = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(kTileBytes / bytes, 1, kMostTileBlocks));
        }
    }

    piece_start_.push_back(0);
    std::uint64_t weight = 0;
    for (std::uint32_t q = 0; q < layout_.parts; ++q) {
        weight += part_weight[q];
        if (q + 1 < layout_.parts && weight >= kPieceWeight) {
            piece_start_.push_back(q + 1);
            weight = 0;
        }
    }
}

Piece ProgramCut::piece(const rt::Graph<double>& g, std::size_t index) const {
    Piece piece;
    piece.entry = index == 0;
    piece.first_part = piece_start_[index];
    const std::uint32_t end_part = index + 1 < piece_start_.size() ? piece_start_[index + 1] : layout_.parts;
    for (std::uint32_t q = piece.first_part; q < end_part; ++q) {
        const std::uint32_t start = part_start_[q], end = part_start_[q + 1];
        Part& part = piece.parts.emplace_back();
        part.steps.reserve(end - start);
        // Registers of this part by their place in it; values of earlier
        // parts are loaded where the part first reads them.
        std::vector<std::uint32_t> local(end - start);
        std::unordered_map<std::uint32_t, std::uint32_t> loaded;
        auto at = [&](std::uint32_t r) -> std::uint32_t {
            if (place_[r] >= start) return local[place_[r] - start];
            auto [it, fresh] = loaded.try_emplace(r, 0);
            if (fresh) {
                it->second = static_cast<std::uint32_t>(part.steps.size());
                const Step& s = g.steps[r];
                if (leaf(s))
                    part.steps.push_back(PartStep{s});
                else
                    part.steps.push_back(PartStep{Step{Op::var, StepKind::Plain, 0, 0, 0}, slot_[r]});
            }
            return it->second;
        };
        for (std::uint32_t p = start; p < end; ++p) {
            const std::uint32_t i = order_[p];
            Step s = g.steps[i];
            if (s.kind != StepKind::Plain) {
                s.x = at(s.x), s.y = at(s.y), s.z = at(s.z);
            } else if (s.op != Op::constant && s.op != Op::var && s.op != Op::seed) {
                const auto n = rt::arity(s.op);
                s.x = at(s.x);
                if (n >= 2) s.y = at(s.y);
                if (n >= 3) s.z = at(s.z);
            }
            local[p - start] = static_cast<std::uint32_t>(part.steps.size());
            const std::uint32_t store = slot_.empty() ? kNoSlot : slot_[i];
            part.steps.push_back(PartStep{s, kNoSlot, store, settle_[i]});
            for (auto o = first_output_[i]; o < first_output_[i + 1]; ++o)
                part.outputs.emplace_back(local[p - start], output_of_[o]);
        }
    }
    return piece;
}

Result<void> check_piece(const KernelLayout& layout, const Piece& piece) {
    // Columns and registers are counted in 32 bits, so no size computed from them overflows.
    constexpr std::uint64_t kMost = 0xFFFFFFFFu;
    if (layout.inputs > kMost) return bad("too many inputs");
    std::uint64_t outputs = 0;
    for (auto b : layout.blocks) {
        if (b > kMost) return bad("too many outputs");
        outputs += b;
    }
    if (outputs > kMost) return bad("too many outputs");
    if (layout.parts == 0) return bad("a kernel without parts");
    if (layout.tile == 0 || layout.tile > kMostTileBlocks) return bad("a tile the kernel cannot run");
    if (layout.last_block_parts == 0 || layout.last_block_parts > layout.parts)
        return bad("a last block of parts the kernel does not have");
    if (layout.parts == 1 && (layout.slots != 0 || !piece.entry)) return bad("a one-part kernel with a register file");
    if (piece.parts.empty() || piece.first_part >= layout.parts ||
        piece.parts.size() > layout.parts - piece.first_part)
        return bad("parts the kernel does not have");
    if (piece.entry && (piece.first_part != 0 || (layout.parts == 1 && piece.parts.size() != 1)))
        return bad("an entry point without the first part");
    for (const auto& part : piece.parts) {
        const auto& steps = part.steps;
        if (steps.size() >= kMost) return bad("too many steps");
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const auto& ps = steps[i];
            if (ps.store != kNoSlot && ps.store >= layout.slots) return bad("a store past the register file");
            if (ps.load != kNoSlot) {
                if (ps.load >= layout.slots) return bad("a load past the register file");
                continue;
            }
            const auto& s = ps.step;
            auto earlier = [&](std::uint32_t r) { return r < i; };
            if (s.kind == StepKind::Fma || s.kind == StepKind::Fnma) {
                if (!earlier(s.x) || !earlier(s.y) || !earlier(s.z)) return bad("fused step reads a later register");
                continue;
            }
            if (s.kind != StepKind::Plain) return bad("unknown step kind");
            if (static_cast<std::size_t>(s.op) >= rt::op_count) return bad("unknown operation");
            if (s.op == Op::constant) continue;
            if (s.op == Op::var || s.op == Op::seed) {
                if (s.x >= layout.inputs) return bad("step reads an input past the input count");
                continue;
            }
            const auto n = rt::arity(s.op);
            if (!earlier(s.x) || (n >= 2 && !earlier(s.y)) || (n >= 3 && !earlier(s.z)))
                return bad("step reads a later register");
        }
        std::uint64_t previous = 0;
        for (const auto& [step, output] : part.outputs) {
            if (step >= steps.size() || step < previous) return bad("an output of a step the part does not have");
            if (output >= outputs) return bad("an output past the outputs");
            previous = step;
        }
    }
    return {};
}

}  // namespace kiv::jit::detail
