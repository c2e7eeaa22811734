/*
 * Evaluates one combined program once and deals its outputs out by a running index: values,
 * Jacobian rows, then each output's compressed Hessian entries, which are recovered into that
 * output's dense block.
 */
#include "equation/several_hessians.hpp"

#include <algorithm>
#include <vector>

#include "rt/derive/recover.hpp"
#include "rt/interp/interpret.hpp"

namespace kiv::rt {

void hessians_at(Derivatives& derivatives, std::size_t nsym, std::size_t nout, const double* const* columns,
                 std::span<double* const> results) {
    const auto& plans = derivatives.hessians();
    const Graph<double>& g = derivatives.several_hessians();
    std::vector<double> in(nsym);
    for (std::size_t k = 0; k < nsym; ++k) in[k] = columns[k][0];
    std::vector<double> regs(std::max<std::size_t>(g.steps.size(), 1));
    detail::run_scalar(g, in.data(), regs.data());
    auto reg_of = [&](std::size_t output) { return regs[g.output_registers[output]]; };

    double* v = results[0];
    double* J = results[1];
    double* H = results[2];
    std::size_t o = 0;
    for (std::size_t i = 0; i < nout; ++i) v[i] = reg_of(o++);
    for (std::size_t i = 0; i < nout; ++i)
        for (std::size_t k = 0; k < nsym; ++k) J[i * nsym + k] = reg_of(o++);
    const auto& layouts = derivatives.layouts();
    std::vector<double> entries;
    for (std::size_t i = 0; i < nout; ++i) {
        entries.resize(plans[i].compressed.size());
        for (std::size_t e = 0; e < entries.size(); ++e) entries[e] = reg_of(o + e);
        // Each plan's entries are followed by one more output, not read here, that must be stepped
        // over. With 2 outputs and 3 symbols, o starts at 8; 4 entries take 8 to 11, and the next
        // plan starts at 13.
        o += plans[i].compressed.size() + 1;
        detail::recover_hessian(layouts[i], entries.data(), 1, H + i * nsym * nsym);
    }
}

}  // namespace kiv::rt
