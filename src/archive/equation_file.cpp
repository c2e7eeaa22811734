/*
 * Converts equations to and from the records that graph files hold, and decides whether a file
 * belongs to an equation. Cache reuse and verification share one test, on the roots and the model
 * digest. A cache file that fails to load or match leads to a fresh build, while saving and
 * verifying refuse on failure.
 */
#include "archive/equation_file.hpp"

#include <new>
#include <optional>

#include "archive/archive.hpp"
#include "archive/entry.hpp"
#include "equation/restored.hpp"
#include "kiv/refuse.hpp"

namespace kiv::archive {

namespace {

using py::refuse;

// Roots are compared separately because the digest covers only names and nodes. Derivative nodes
// past the model count are ignored, so a file with 50 nodes, 20 of them the model's, can match an
// arena of 20.
bool describes(const EquationArchive& file, const std::vector<rt::NodeId>& roots,
               const std::vector<std::string>& names, std::span<const rt::Node> nodes, std::uint64_t n) {
    return file.roots == roots &&
           model_digest(file.symbols, file.nodes, file.model_nodes) == model_digest(names, nodes, n);
}

// The equation the cache file holds when it describes this one, else none. A
// file too large for the memory at hand is a miss like any other: rebuilding
// needs far less.
std::optional<rt::Equation> reuse(const rt::Arena& arena, const std::vector<rt::NodeId>& roots,
                                  const std::filesystem::path& cache, bool remember) {
    try {
        // Here the whole arena counts as the model, so it must not hold derivative nodes yet.
        if (auto file = load_checked(cache); file && describes(*file, roots, arena.names, arena.nodes, arena.size()))
            return restore(std::move(*file), remember);
    } catch (const std::bad_alloc&) {
    }
    return std::nullopt;
}

}  // namespace

EquationArchive make_archive(rt::Equation& eq) {
    EquationArchive r;
    // The plans come before the nodes are copied: building them can append derivative nodes, which
    // the plans refer to by id.
    r.jacobian = eq.jacobian_plan();
    r.hessians = eq.hessian_plans();
    r.symbols = eq.arena().names;
    r.nodes = eq.arena().nodes;
    r.roots = eq.roots();
    r.options = eq.options();
    r.model_nodes = eq.model_nodes();
    r.objects = eq.stored_kernels();
    return r;
}

// Empties the record into the equation without checking it.
rt::Equation restore(EquationArchive&& record, bool remember) {
    rt::Restored r;
    r.symbols = std::move(record.symbols);
    r.nodes = std::move(record.nodes);
    r.roots = std::move(record.roots);
    r.jacobian = std::move(record.jacobian);
    r.hessians = std::move(record.hessians);
    r.options = std::move(record.options);
    r.objects = std::move(record.objects);
    r.model_nodes = record.model_nodes;
    return rt::Equation(std::move(r), remember);
}

rt::Equation equation_with_reuse(rt::ArenaPtr arena, std::vector<rt::NodeId> roots,
                                 const std::filesystem::path& cache, bool remember) {
    // The arena and roots are only lent to the lookup, so after a miss they are still whole for
    // the new equation.
    if (auto reused = reuse(*arena, roots, cache, remember)) return std::move(*reused);
    rt::Equation eq(std::move(arena), std::move(roots), remember);
    (void)write_archive(make_archive(eq), cache);  // a cache that cannot be written only costs time
    return eq;
}

void save_equation(rt::Equation& eq, const std::filesystem::path& path) {
    if (auto written = write_archive(make_archive(eq), path); !written) refuse(written.error());
}

std::vector<std::uint8_t> equation_image(rt::Equation& eq) { return make_image(make_archive(eq)); }

// Compares up to the equation's own model count, since its arena may have grown by derivative
// nodes. A file that cannot be loaded keeps its own error; only a sound file for something else
// gives archive_mismatch.
void verify_equation(rt::Equation& eq, const std::filesystem::path& path) {
    auto file = load_checked(path);
    if (!file) refuse(file.error());
    if (!describes(*file, eq.roots(), eq.arena().names, eq.arena().nodes, eq.model_nodes()))
        refuse(errc::archive_mismatch);
}

}  // namespace kiv::archive
