/*
 * Turns step positions in the stream into register numbers, in two walks over the same entries.
 * The first notes each value's last reader; the second, which overwrites the stream, hands out
 * registers and takes them back at that reader.
 */
#include "rt/interp/register_reuse.hpp"

namespace kiv::rt::detail {

std::uint64_t reuse_registers(const std::vector<Run>& runs, std::vector<std::uint32_t>& regs,
                              std::vector<std::uint32_t>& last, std::vector<std::uint32_t>& reg) {
    // The count t includes Out entries, so it can run ahead of the step positions stored in the
    // stream.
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
        // Later readers overwrite earlier ones, leaving the last.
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
            // The register freed latest goes out first: after 0 and then 1 are freed, the next
            // step gets 1.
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
        // Rewritten only now, since the loop above looks up last and reg by position.
        for (std::uint32_t k = 1; k < words; ++k) o[k] = reg[o[k]];
    });
    return next;
}

}  // namespace kiv::rt::detail
