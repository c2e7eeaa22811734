#include "rt/interp/schedule.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace kiv::rt::detail {

namespace {

// Steps per window: large enough for long runs, small enough that a window's
// registers stay in the first caches.
constexpr std::size_t kWindow = 4096;

// Classes: plain steps by operation, then the other run kinds; the same again
// for steps whose NaN results need not be the standard NaN.
constexpr std::size_t kOps = op_count;
constexpr std::size_t kKinds = kOps + 5;
constexpr std::size_t kClasses = 2 * kKinds;

std::uint8_t class_of(RunKind k, Op op) noexcept {
    return static_cast<std::uint8_t>(k == RunKind::Plain ? static_cast<std::size_t>(op)
                                                         : kOps + static_cast<std::size_t>(k) - 1);
}

Run run_of(std::size_t cls) noexcept {
    Run r;
    r.standard_nan = cls < kKinds;
    cls %= kKinds;
    if (cls < kOps) {
        r.op = static_cast<Op>(cls);
    } else {
        r.kind = static_cast<RunKind>(cls - kOps + 1);
    }
    return r;
}

// Whether a step of this class gives the standard NaN whenever any operand is
// a NaN, whatever its bits: then the bits of a NaN it reads do not matter.
bool absorbs_nan(std::size_t cls) noexcept {
    cls %= kKinds;
    if (cls >= kOps) return true;  // a - b and the fused kinds
    const Op op = static_cast<Op>(cls);
    return op == Op::add || op == Op::mul || op == Op::div || op == Op::sqrt;
}

bool is_neg(const Step& s) noexcept { return s.kind == StepKind::Plain && s.op == Op::neg; }
bool is_input(const Step& s) noexcept {
    return s.kind == StepKind::Plain && (s.op == Op::constant || s.op == Op::var || s.op == Op::seed);
}

// A step as it will run: its class and the registers of `steps` it reads.
struct Entry {
    std::uint8_t cls = 0;
    std::uint8_t width = 0;  // registers read (0 for constant, var and seed)
    std::array<std::uint32_t, 3> reg{};
};

class Steps {
public:
    // outputs: the registers of the outputs read, which need the steps kept.
    Steps(const std::vector<Step>& steps, const std::vector<std::uint32_t>& outputs)
        : steps_(steps), flags_(steps.size(), 0) {
        const std::size_t n = steps.size();
        // A step is kept when an output read needs it; an operand always
        // comes before its reader, so one pass from the end finds them.
        for (std::uint32_t r : outputs) set(r, kKept, true);
        for (std::size_t i = n; i-- > 0;)
            if (has(i, kKept))
                for (std::uint32_t r : operands(steps[i])) {
                    if (r >= i) throw std::logic_error("a program step reads a step after it");
                    set(r, kKept, true);
                }
        // A neg folds when no output names it and each reader is a fused step,
        // or an add whose other operand is no neg step.
        for (std::size_t i = 0; i < n; ++i) set(i, kFolded, has(i, kKept) && is_neg(steps[i]));
        for (std::uint32_t r : outputs) set(r, kFolded, false);
        for (std::size_t i = 0; i < n; ++i) {
            const Step& s = steps[i];
            if (!has(i, kKept) || s.kind != StepKind::Plain) continue;
            if (s.op == Op::add) {
                if (is_neg(steps[s.x]) && is_neg(steps[s.y])) set(s.x, kFolded, false), set(s.y, kFolded, false);
                continue;
            }
            for (std::uint32_t r : operands(s)) set(r, kFolded, false);
        }
        // A step may leave a NaN as it comes when it absorbs NaNs itself, no
        // output names it and every reader absorbs NaNs too.
        for (std::size_t i = 0; i < n; ++i)
            if (!skipped(i)) set(i, kLoose, absorbs_nan(entry(i).cls));
        for (std::uint32_t r : outputs) set(r, kLoose, false);
        for (std::size_t i = 0; i < n; ++i) {
            if (skipped(i)) continue;
            const Entry e = entry(i);
            if (absorbs_nan(e.cls)) continue;
            for (std::size_t k = 0; k < e.width; ++k) set(e.reg[k], kLoose, false);
        }
    }

    // Not scheduled: needed by no output read, or folded into its readers.
    bool skipped(std::size_t i) const noexcept { return (flags_[i] & (kKept | kFolded)) != kKept; }

    // Step i with its folded negations taken in: a - b for an add, flipped
    // signs of product and addend for a fused step (negation is exact, and
    // IEEE defines a - b as a + (-b)).
    Entry entry(std::size_t i) const noexcept {
        const Step& s = steps_[i];
        Entry e;
        const StepOperands ops = operands(s);
        e.width = static_cast<std::uint8_t>(ops.count);
        for (std::size_t k = 0; k < ops.count; ++k) e.reg[k] = ops.reg[k];
        auto unfold = [&](std::size_t k) {
            const bool f = has(e.reg[k], kFolded);
            if (f) e.reg[k] = steps_[e.reg[k]].x;
            return f;
        };
        if (s.kind != StepKind::Plain) {
            // b*a + c: the product's sign flips with each negated factor.
            bool product = s.kind == StepKind::Fnma;
            product ^= unfold(0);
            product ^= unfold(1);
            const bool addend = unfold(2);
            e.cls = class_of(addend ? (product ? RunKind::Fnms : RunKind::Fms)
                                    : (product ? RunKind::Fnma : RunKind::Fma),
                             Op::constant);
        } else if (s.op == Op::add && (has(s.x, kFolded) || has(s.y, kFolded))) {
            // (-u) + v is v + (-u): addition commutes exactly.
            if (has(s.x, kFolded)) std::swap(e.reg[0], e.reg[1]);
            unfold(1);
            e.cls = class_of(RunKind::Sub, Op::constant);
        } else {
            e.cls = class_of(RunKind::Plain, s.op);
        }
        if (has(i, kLoose)) e.cls = static_cast<std::uint8_t>(e.cls + kKinds);
        return e;
    }

private:
    // One byte of flags a step: needed by an output read; a negation folded
    // into its readers; free to leave a NaN's bits as they come.
    static constexpr std::uint8_t kKept = 1, kFolded = 2, kLoose = 4;
    bool has(std::size_t i, std::uint8_t flag) const noexcept { return (flags_[i] & flag) != 0; }
    void set(std::size_t i, std::uint8_t flag, bool on) noexcept {
        flags_[i] = static_cast<std::uint8_t>(on ? flags_[i] | flag : flags_[i] & ~flag);
    }

    const std::vector<Step>& steps_;
    std::vector<std::uint8_t> flags_;
};

// Gives the scheduled steps registers again, a register being taken back
// after its last reader (an Out entry counts as one): the working set follows
// what is live, not the program's length. `regs` holds step positions on
// entry and register numbers on return; last and reg have one place per step.
std::uint64_t reuse_registers(const std::vector<Run>& runs, std::vector<std::uint32_t>& regs,
                              std::vector<std::uint32_t>& last, std::vector<std::uint32_t>& reg) {
    auto each = [&](auto&& visit) {
        std::uint32_t t = 0;
        std::uint32_t* o = regs.data();
        for (const Run& r : runs) {
            const std::uint32_t words = run_registers(r);
            const bool out = r.kind == RunKind::Out;
            const bool input = run_reads_input(r) && !out;
            for (std::uint32_t j = 0; j < r.count; ++j, ++t, o += words) visit(t, o, out, input, words);
        }
    };
    each([&](std::uint32_t t, const std::uint32_t* o, bool out, bool input, std::uint32_t words) {
        if (out) last[o[0]] = t;
        else if (!input)
            for (std::uint32_t k = 1; k < words; ++k) last[o[k]] = t;
    });
    std::vector<std::uint32_t> free;
    std::uint32_t next = 0;
    each([&](std::uint32_t t, std::uint32_t* o, bool out, bool input, std::uint32_t words) {
        if (out) {
            const std::uint32_t v = o[0];
            o[0] = reg[v];
            if (last[v] == t) free.push_back(reg[v]);
            return;
        }
        const std::uint32_t p = o[0];
        if (free.empty()) {
            reg[p] = next++;
        } else {
            reg[p] = free.back();
            free.pop_back();
        }
        o[0] = reg[p];
        if (input) return;
        // Freed after the step's own register is taken, so a step never
        // writes a register it reads; a register read twice is freed once.
        for (std::uint32_t k = 1; k < words; ++k) {
            bool again = false;
            for (std::uint32_t m = 1; m < k; ++m) again = again || o[m] == o[k];
            if (last[o[k]] == t && !again) free.push_back(reg[o[k]]);
        }
        for (std::uint32_t k = 1; k < words; ++k) o[k] = reg[o[k]];
    });
    return next;
}

}  // namespace

Schedule schedule_steps(const std::vector<Step>& steps, const std::vector<std::uint32_t>& output_registers,
                        const std::array<std::uint64_t, 3>& block_sizes, unsigned read) {
    for (std::uint64_t size : block_sizes)
        if (size > kOutMask) throw std::length_error("a program block of 2^30 outputs or more");
    const std::size_t n = steps.size();
    // The outputs read, by their number among all outputs.
    std::vector<std::uint32_t> wanted, wanted_registers;
    for (std::size_t b = 0, at = 0; b < 3; at += block_sizes[b++])
        if (read >> b & 1)
            for (std::size_t k = at; k < at + block_sizes[b]; ++k) {
                wanted.push_back(static_cast<std::uint32_t>(k));
                wanted_registers.push_back(output_registers[k]);
            }
    const Steps view(steps, wanted_registers);

    // Keys, then the steps in (key, index) order by a counting sort.
    std::vector<std::uint32_t> key(n, 0), order;
    std::uint32_t top = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (view.skipped(i)) continue;
        const Step& s = steps[i];
        const Entry e = view.entry(i);
        if (s.kind == StepKind::Plain && (s.op == Op::var || s.op == Op::seed)) key[i] = s.x;
        for (std::size_t k = 0; k < e.width; ++k) key[i] = std::max(key[i], key[e.reg[k]]);
        top = std::max(top, key[i]);
    }
    {
        std::vector<std::uint32_t> at(std::size_t{top} + 2, 0);
        for (std::size_t i = 0; i < n; ++i)
            if (!view.skipped(i)) ++at[key[i] + 1];
        for (std::size_t k = 0; k <= top; ++k) at[k + 1] += at[k];
        order.resize(at[top + 1]);
        for (std::size_t i = 0; i < n; ++i)
            if (!view.skipped(i)) order[at[key[i]]++] = static_cast<std::uint32_t>(i);
    }
    const std::size_t count = order.size();

    Schedule out;
    std::vector<std::uint32_t> regs;  // the register stream, in step positions until reuse
    {
        std::size_t words = wanted.size(), inputs = wanted.size();
        for (std::uint32_t i : order) {
            words += 1 + view.entry(i).width;
            inputs += is_input(steps[i]);
        }
        regs.reserve(words);
        out.indices.reserve(inputs);
    }
    // Outputs by their step's place in `order` (key is spent: it holds that
    // place now), so each window copies out the outputs it made.
    for (std::size_t w = 0; w < count; ++w) key[order[w]] = static_cast<std::uint32_t>(w);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> outputs(wanted.size());
    for (std::size_t k = 0; k < outputs.size(); ++k) outputs[k] = {key[wanted_registers[k]], wanted[k]};
    std::sort(outputs.begin(), outputs.end());
    std::size_t next_output = 0;
    // Output k of all blocks as its block and its place there.
    auto out_index = [&](std::uint64_t k) {
        std::uint32_t b = 0;
        for (; b < 2 && k >= block_sizes[b]; ++b) k -= block_sizes[b];
        return b << kOutBlockShift | static_cast<std::uint32_t>(k);
    };
    auto add_run = [&](const Run& run) {
        // A window may begin with the class the last one ended with.
        const Run* last = out.runs.empty() ? nullptr : &out.runs.back();
        if (last && last->op == run.op && last->kind == run.kind && last->standard_nan == run.standard_nan)
            out.runs.back().count += run.count;
        else
            out.runs.push_back(run);
    };

    // A step's scheduled register by its place in `order` (key[step]): the
    // steps of earlier windows are placed, those of this one are at place
    // from + their index in the window.
    std::vector<std::uint32_t> position(count);
    std::uint32_t placed = 0;
    // Per window: its steps' entries, readers inside the window, wait counts.
    std::vector<Entry> entries;
    std::vector<std::uint32_t> start, readers, waits;
    std::array<std::vector<std::uint32_t>, kClasses> ready;
    for (std::size_t from = 0; from < count; from += kWindow) {
        const std::size_t size = std::min(count, from + kWindow) - from;
        entries.resize(size);
        for (std::size_t w = 0; w < size; ++w) entries[w] = view.entry(order[from + w]);
        start.assign(size + 1, 0);
        waits.assign(size, 0);
        for (std::size_t w = 0; w < size; ++w)
            for (std::size_t k = 0; k < entries[w].width; ++k) {
                const std::uint32_t r = key[entries[w].reg[k]];
                if (r < from) continue;  // placed in an earlier window
                ++start[r - from + 1];
                ++waits[w];
            }
        for (std::size_t w = 0; w < size; ++w) start[w + 1] += start[w];
        readers.resize(start[size]);
        {
            std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
            for (std::size_t w = 0; w < size; ++w)
                for (std::size_t k = 0; k < entries[w].width; ++k) {
                    const std::uint32_t r = key[entries[w].reg[k]];
                    if (r >= from) readers[fill[r - from]++] = static_cast<std::uint32_t>(w);
                }
        }
        for (std::size_t w = 0; w < size; ++w)
            if (waits[w] == 0) ready[entries[w].cls].push_back(static_cast<std::uint32_t>(w));

        for (std::size_t due = size; due > 0;) {
            std::size_t cls = 0, best = 0;
            for (std::size_t c = 0; c < kClasses; ++c)
                if (ready[c].size() > best) {
                    best = ready[c].size();
                    cls = c;
                }
            std::vector<std::uint32_t>& queue = ready[cls];
            Run run = run_of(cls);
            // A read index, not pops: steps made ready in this class are
            // appended behind the ones that were ready when the run began.
            for (std::size_t q = 0; q < queue.size(); ++q) {
                const std::uint32_t w = queue[q];
                const std::uint32_t i = order[from + w];
                const Step& s = steps[i];
                const Entry& e = entries[w];
                position[from + w] = placed;
                ++run.count;
                --due;
                regs.push_back(placed++);
                if (s.kind == StepKind::Plain && s.op == Op::constant) {
                    out.indices.push_back(static_cast<std::uint32_t>(out.constants.size()));
                    out.constants.push_back(s.constant());
                } else if (is_input(s)) {
                    out.indices.push_back(s.x);
                } else {
                    for (std::size_t k = 0; k < e.width; ++k) regs.push_back(position[key[e.reg[k]]]);
                }
                for (auto r = start[w]; r < start[w + 1]; ++r) {
                    const std::uint32_t t = readers[r];
                    if (--waits[t] == 0) ready[entries[t].cls].push_back(t);
                }
            }
            queue.clear();
            add_run(run);
        }
        Run copies;
        copies.kind = RunKind::Out;
        for (; next_output < outputs.size() && outputs[next_output].first < from + size; ++next_output) {
            const std::uint32_t k = outputs[next_output].second;
            regs.push_back(position[key[output_registers[k]]]);
            out.indices.push_back(out_index(k));
            ++copies.count;
        }
        if (copies.count) add_run(copies);
    }
    // key and position are spent: their storage serves the register pass.
    key.assign(placed, 0);
    out.registers = reuse_registers(out.runs, regs, key, position);
    out.stream = std::move(regs);
    return out;
}

unsigned blocks_with_outputs(const Graph<double>& g) noexcept {
    unsigned present = 0;
    for (unsigned b = 0; b < 3; ++b) present |= (g.block_sizes[b] != 0 ? 1u : 0u) << b;
    return present;
}

const Schedule& ScheduleCache::get(const Graph<double>& g, unsigned read) const {
    read &= blocks_with_outputs(g);
    if (const Schedule* s = made_[read].load(std::memory_order_acquire)) return *s;
    const std::lock_guard lock(mutex_);
    if (!owned_[read]) {
        owned_[read] =
            std::make_unique<const Schedule>(schedule_steps(g.steps, g.output_registers, g.block_sizes, read));
        made_[read].store(owned_[read].get(), std::memory_order_release);
    }
    return *owned_[read];
}

}  // namespace kiv::rt::detail
