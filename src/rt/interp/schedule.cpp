#include "rt/interp/schedule.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>
#include <vector>

#include "rt/interp/register_reuse.hpp"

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

// The outputs of the blocks read, by their number among all outputs, and the
// registers of their steps.
struct Wanted {
    std::vector<std::uint32_t> outputs, registers;
};

Wanted wanted_outputs(const std::vector<std::uint32_t>& output_registers,
                      const std::array<std::uint64_t, 3>& block_sizes, unsigned read) {
    Wanted w;
    for (std::size_t b = 0, at = 0; b < 3; at += block_sizes[b++])
        if (read >> b & 1)
            for (std::size_t k = at; k < at + block_sizes[b]; ++k) {
                w.outputs.push_back(static_cast<std::uint32_t>(k));
                w.registers.push_back(output_registers[k]);
            }
    return w;
}

// Makes one schedule (schedule_steps): orders the kept steps, drains each
// window of them into runs and copies out its outputs, then reuses registers.
class Scheduler {
public:
    Scheduler(const std::vector<Step>& steps, const std::vector<std::uint32_t>& output_registers,
              const std::array<std::uint64_t, 3>& block_sizes, const Wanted& wanted)
        : steps_(steps), output_registers_(output_registers), block_sizes_(block_sizes), wanted_(wanted),
          view_(steps, wanted.registers) {}

    Schedule make() && {
        order_steps();
        reserve();
        sort_outputs();
        const std::size_t count = order_.size();
        position_.resize(count);
        for (std::size_t from = 0; from < count; from += kWindow) {
            const std::size_t size = std::min(count, from + kWindow) - from;
            link_window(from, size);
            drain_window(from, size);
            copy_outputs(from + size);
        }
        // key and position are spent: their storage serves the register pass.
        key_.assign(placed_, 0);
        out_.registers = reuse_registers(out_.runs, regs_, key_, position_);
        out_.stream = std::move(regs_);
        return std::move(out_);
    }

private:
    // Keys, then the steps in (key, index) order by a counting sort.
    void order_steps() {
        const std::size_t n = steps_.size();
        key_.assign(n, 0);
        std::uint32_t top = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (view_.skipped(i)) continue;
            const Step& s = steps_[i];
            const Entry e = view_.entry(i);
            if (s.kind == StepKind::Plain && (s.op == Op::var || s.op == Op::seed)) key_[i] = s.x;
            for (std::size_t k = 0; k < e.width; ++k) key_[i] = std::max(key_[i], key_[e.reg[k]]);
            top = std::max(top, key_[i]);
        }
        std::vector<std::uint32_t> at(std::size_t{top} + 2, 0);
        for (std::size_t i = 0; i < n; ++i)
            if (!view_.skipped(i)) ++at[key_[i] + 1];
        for (std::size_t k = 0; k <= top; ++k) at[k + 1] += at[k];
        order_.resize(at[top + 1]);
        for (std::size_t i = 0; i < n; ++i)
            if (!view_.skipped(i)) order_[at[key_[i]]++] = static_cast<std::uint32_t>(i);
    }

    void reserve() {
        std::size_t words = wanted_.outputs.size(), inputs = wanted_.outputs.size();
        for (std::uint32_t i : order_) {
            words += 1 + view_.entry(i).width;
            inputs += is_input(steps_[i]);
        }
        regs_.reserve(words);
        out_.indices.reserve(inputs);
    }

    // Outputs by their step's place in `order` (key is spent: it holds that
    // place now), so each window copies out the outputs it made.
    void sort_outputs() {
        for (std::size_t w = 0; w < order_.size(); ++w) key_[order_[w]] = static_cast<std::uint32_t>(w);
        outputs_.resize(wanted_.outputs.size());
        for (std::size_t k = 0; k < outputs_.size(); ++k)
            outputs_[k] = {key_[wanted_.registers[k]], wanted_.outputs[k]};
        std::sort(outputs_.begin(), outputs_.end());
    }

    // A window's steps (those at places from ... from + size - 1 of `order`):
    // their entries, their readers inside the window, how many operands each
    // still waits for, and the queues of those ready now.
    void link_window(std::size_t from, std::size_t size) {
        entries_.resize(size);
        for (std::size_t w = 0; w < size; ++w) entries_[w] = view_.entry(order_[from + w]);
        start_.assign(size + 1, 0);
        waits_.assign(size, 0);
        for (std::size_t w = 0; w < size; ++w)
            for (std::size_t k = 0; k < entries_[w].width; ++k) {
                const std::uint32_t r = key_[entries_[w].reg[k]];
                if (r < from) continue;  // placed in an earlier window
                ++start_[r - from + 1];
                ++waits_[w];
            }
        for (std::size_t w = 0; w < size; ++w) start_[w + 1] += start_[w];
        readers_.resize(start_[size]);
        std::vector<std::uint32_t> fill(start_.begin(), start_.end() - 1);
        for (std::size_t w = 0; w < size; ++w)
            for (std::size_t k = 0; k < entries_[w].width; ++k) {
                const std::uint32_t r = key_[entries_[w].reg[k]];
                if (r >= from) readers_[fill[r - from]++] = static_cast<std::uint32_t>(w);
            }
        for (std::size_t w = 0; w < size; ++w)
            if (waits_[w] == 0) ready_[entries_[w].cls].push_back(static_cast<std::uint32_t>(w));
    }

    // Kahn's algorithm with one first-in queue per class: the class with the
    // most ready steps is drained into the next run.
    void drain_window(std::size_t from, std::size_t size) {
        for (std::size_t due = size; due > 0;) {
            std::size_t cls = 0, best = 0;
            for (std::size_t c = 0; c < kClasses; ++c)
                if (ready_[c].size() > best) {
                    best = ready_[c].size();
                    cls = c;
                }
            std::vector<std::uint32_t>& queue = ready_[cls];
            Run run = run_of(cls);
            // A read index, not pops: steps made ready in this class are
            // appended behind the ones that were ready when the run began.
            for (std::size_t q = 0; q < queue.size(); ++q, ++run.count, --due) place(from, queue[q]);
            queue.clear();
            add_run(run);
        }
    }

    // Step w of the window at the schedule's next place: its register, then
    // those it reads or its input; the readers it was the last wait of are ready.
    void place(std::size_t from, std::uint32_t w) {
        const Step& s = steps_[order_[from + w]];
        const Entry& e = entries_[w];
        position_[from + w] = placed_;
        regs_.push_back(placed_++);
        if (s.kind == StepKind::Plain && s.op == Op::constant) {
            out_.indices.push_back(static_cast<std::uint32_t>(out_.constants.size()));
            out_.constants.push_back(s.constant());
        } else if (is_input(s)) {
            out_.indices.push_back(s.x);
        } else {
            for (std::size_t k = 0; k < e.width; ++k) regs_.push_back(position_[key_[e.reg[k]]]);
        }
        for (auto r = start_[w]; r < start_[w + 1]; ++r) {
            const std::uint32_t t = readers_[r];
            if (--waits_[t] == 0) ready_[entries_[t].cls].push_back(t);
        }
    }

    // An Out run for the outputs read whose steps are placed before `end`.
    void copy_outputs(std::size_t end) {
        Run copies;
        copies.kind = RunKind::Out;
        for (; next_output_ < outputs_.size() && outputs_[next_output_].first < end; ++next_output_) {
            const std::uint32_t k = outputs_[next_output_].second;
            regs_.push_back(position_[key_[output_registers_[k]]]);
            out_.indices.push_back(out_index(k));
            ++copies.count;
        }
        if (copies.count) add_run(copies);
    }

    // Output k of all blocks as its block and its place there.
    std::uint32_t out_index(std::uint64_t k) const {
        std::uint32_t b = 0;
        for (; b < 2 && k >= block_sizes_[b]; ++b) k -= block_sizes_[b];
        return b << kOutBlockShift | static_cast<std::uint32_t>(k);
    }

    void add_run(const Run& run) {
        // A window may begin with the class the last one ended with.
        const Run* last = out_.runs.empty() ? nullptr : &out_.runs.back();
        if (last && last->op == run.op && last->kind == run.kind && last->standard_nan == run.standard_nan)
            out_.runs.back().count += run.count;
        else
            out_.runs.push_back(run);
    }

    const std::vector<Step>& steps_;
    const std::vector<std::uint32_t>& output_registers_;
    const std::array<std::uint64_t, 3>& block_sizes_;
    const Wanted& wanted_;
    const Steps view_;
    // key_: by step, its key, then its place in order_; position_: by place,
    // the step's place in the schedule.
    std::vector<std::uint32_t> key_, order_, position_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> outputs_;  // (place, output number)
    std::size_t next_output_ = 0;
    std::uint32_t placed_ = 0;
    Schedule out_;
    std::vector<std::uint32_t> regs_;  // the register stream, in step places until reuse
    // The window's.
    std::vector<Entry> entries_;
    std::vector<std::uint32_t> start_, readers_, waits_;
    std::array<std::vector<std::uint32_t>, kClasses> ready_;
};

}  // namespace

Schedule schedule_steps(const std::vector<Step>& steps, const std::vector<std::uint32_t>& output_registers,
                        const std::array<std::uint64_t, 3>& block_sizes, unsigned read) {
    for (std::uint64_t size : block_sizes)
        if (size > kOutMask) throw std::length_error("a program block of 2^30 outputs or more");
    const Wanted wanted = wanted_outputs(output_registers, block_sizes, read);
    return Scheduler(steps, output_registers, block_sizes, wanted).make();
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
