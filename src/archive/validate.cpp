// Structural checks of a decoded record. Everything an equation later indexes
// with a stored number is checked here, so a record that passes can be rebuilt
// into an arena and its plans used without further bounds checks.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "archive/archive.hpp"
#include "kiv/ops.hpp"
#include "kiv/want.hpp"

namespace kiv::archive {

namespace {

constexpr std::uint64_t kAbsent = ~std::uint64_t{0};

template <class T>
bool all_below(const std::vector<T>& v, std::uint64_t n) {
    return std::all_of(v.begin(), v.end(), [n](T x) { return x < n; });
}

// Strictly ascending byte-wise, a proper prefix first.
bool names_sorted(const std::vector<std::string>& names) {
    for (std::size_t i = 1; i < names.size(); ++i)
        if (!(std::string_view(names[i - 1]) < std::string_view(names[i]))) return false;
    return true;
}

bool nodes_hold(const EquationArchive& rec) {
    const std::size_t nsym = rec.symbols.size();
    const std::size_t seeds = std::max(rec.roots.size(), nsym);
    std::vector<std::uint32_t> vars(nsym, 0);
    for (std::size_t i = 0; i < rec.nodes.size(); ++i) {
        const rt::Node& n = rec.nodes[i];
        // Only the decoder makes records from bytes, but a record from anywhere
        // must not index past the operation table.
        if (static_cast<std::size_t>(n.op) >= rt::op_count) return false;
        const std::uint64_t arity = rt::arity(n.op);
        const rt::NodeId operands[3] = {n.a, n.b, n.c};
        for (std::uint64_t k = 0; k < 3; ++k) {
            if (k < arity ? operands[k] >= i : operands[k] != rt::kNoNode) return false;
        }
        if (rt::info(n.op).commutative && n.a > n.b) return false;
        if (n.op == rt::Op::var) {
            if (n.slot >= nsym) return false;
            ++vars[n.slot];
        }
        if (n.op == rt::Op::seed && n.slot >= seeds) return false;
    }
    return std::all_of(vars.begin(), vars.end(), [](std::uint32_t c) { return c == 1; });
}

bool jacobian_holds(const EquationArchive& rec) {
    const std::size_t nn = rec.nodes.size();
    const rt::detail::JacobianPattern& j = rec.jacobian;
    const rt::detail::SparsePattern& p = j.pattern;
    if (!all_below(j.value, nn) || !all_below(j.partial, nn) || j.zero >= nn) return false;
    if (p.rowptr.size() != rec.roots.size() + 1 || p.columns != rec.symbols.size()) return false;
    if (p.col.size() != j.partial.size()) return false;
    if (p.rowptr.front() != 0 || p.rowptr.back() != p.col.size()) return false;
    if (!std::is_sorted(p.rowptr.begin(), p.rowptr.end())) return false;
    for (std::size_t row = 0; row + 1 < p.rowptr.size(); ++row) {
        for (std::uint64_t k = p.rowptr[row]; k < p.rowptr[row + 1]; ++k) {
            if (p.col[k] >= p.columns) return false;
            if (k > p.rowptr[row] && p.col[k - 1] >= p.col[k]) return false;
        }
    }
    return true;
}

bool hessian_holds(const rt::detail::HessianPlan& plan, std::size_t nn, std::uint64_t columns) {
    const rt::Coloring& c = plan.coloring;
    if (plan.value >= nn || plan.zero >= nn) return false;
    if (!all_below(plan.partial, nn) || !all_below(plan.compressed, nn)) return false;
    if (plan.partial.size() != columns || c.color.size() != columns) return false;
    if (c.scatter.size() != c.cell.size()) return false;
    if (columns == 0 ? !c.scatter.empty() : c.scatter.size() % columns != 0) return false;
    const std::uint64_t ncolors = c.color.empty() ? 0 : c.scatter.size() / c.color.size();
    if (!all_below(c.color, ncolors)) return false;
    const std::uint64_t entries =
        static_cast<std::uint64_t>(std::count_if(c.cell.begin(), c.cell.end(), [](std::uint64_t x) { return x != kAbsent; }));
    if (plan.compressed.size() != entries) return false;
    for (std::size_t k = 0; k < c.cell.size(); ++k) {
        if (c.cell[k] != kAbsent && c.cell[k] >= entries) return false;
        if (c.scatter[k] != kAbsent && c.scatter[k] >= columns) return false;
        // Recovery reads the entry named by cell wherever scatter names a
        // column, so the two must be absent together.
        if ((c.cell[k] == kAbsent) != (c.scatter[k] == kAbsent)) return false;
    }
    return true;
}

bool products_hold(const EquationArchive& rec) {
    const std::size_t nn = rec.nodes.size();
    const std::size_t nsym = rec.symbols.size();
    const std::size_t nr = rec.roots.size();

    const rt::detail::HvpRecord& h = rec.hvp;
    if (h.value != rt::kNoNode || !h.partial.empty() || !h.product.empty()) {
        if (h.value >= nn || h.partial.size() != nsym || h.product.size() != nsym) return false;
        if (!all_below(h.partial, nn) || !all_below(h.product, nn)) return false;
    }
    const rt::detail::ProductRecord& v = rec.vjp;
    if (!v.value.empty() || !v.product.empty()) {
        if (v.value.size() != nr || v.product.size() != nsym) return false;
        if (!all_below(v.value, nn) || !all_below(v.product, nn)) return false;
    }
    const rt::detail::ProductRecord& t = rec.jvp;
    if (!t.value.empty() || !t.product.empty()) {
        if (t.value.size() != nr || t.product.size() != nr) return false;
        if (!all_below(t.value, nn) || !all_below(t.product, nn)) return false;
    }
    return true;
}

// Seeds are inputs only the VJP, JVP and HVP programs supply. Outputs and the
// stored plans feed the value, Jacobian and Hessian programs, which have no seed
// columns, so a seed under any of them would be read past the caller's columns.
bool seed_free(const EquationArchive& rec) {
    std::vector<bool> seeded(rec.nodes.size(), false);
    for (std::size_t i = 0; i < rec.nodes.size(); ++i) {
        const rt::Node& n = rec.nodes[i];
        const std::uint64_t arity = rt::arity(n.op);
        bool s = n.op == rt::Op::seed;
        if (arity > 0) s = s || seeded[n.a];
        if (arity > 1) s = s || seeded[n.b];
        if (arity > 2) s = s || seeded[n.c];
        seeded[i] = s;
    }
    auto clean = [&](const std::vector<rt::NodeId>& v) {
        return std::none_of(v.begin(), v.end(), [&](rt::NodeId x) { return seeded[x]; });
    };
    if (!clean(rec.roots) || !clean(rec.jacobian.value) || !clean(rec.jacobian.partial) || seeded[rec.jacobian.zero])
        return false;
    for (const rt::detail::HessianPlan& p : rec.hessians)
        if (seeded[p.value] || seeded[p.zero] || !clean(p.partial) || !clean(p.compressed)) return false;
    return true;
}

}  // namespace

namespace {
bool codegen_holds(const jit::Codegen& c) {
    return static_cast<unsigned>(c.opt_level) <= 3 && static_cast<unsigned>(c.codegen_level) <= 3 &&
           static_cast<unsigned>(c.veclib) <= 2;
}
}  // namespace

std::expected<void, errc> validate(const EquationArchive& rec) {
    const auto corrupt = std::unexpected(errc::archive_corrupt);
    const std::size_t nn = rec.nodes.size();

    if (!names_sorted(rec.symbols)) return corrupt;
    if (!nodes_hold(rec)) return corrupt;
    if (!all_below(rec.roots, nn)) return corrupt;
    if (!jacobian_holds(rec)) return corrupt;

    if (!rec.hessians.empty()) {
        if (rec.hessians.size() != rec.roots.size()) return corrupt;
        for (const rt::detail::HessianPlan& plan : rec.hessians)
            if (!hessian_holds(plan, nn, rec.jacobian.pattern.columns)) return corrupt;
    }

    if (!products_hold(rec)) return corrupt;
    // Every index used below was checked above.
    if (!seed_free(rec)) return corrupt;

    // Enumerations beyond their members would reach the policy and the JIT as
    // values no code path expects.
    if (!codegen_holds(rec.options.codegen) || static_cast<unsigned>(rec.options.backend) > 3) return corrupt;
    for (const rt::StoredKernel& k : rec.objects)
        if (k.want >= rt::want_count || !codegen_holds(k.codegen)) return corrupt;
    return {};
}

}  // namespace kiv::archive
