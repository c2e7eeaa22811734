/*
 * Packs equations into archive records and compares records with equations. make_archive serves
 * both saving and the cache, and describes decides both reuse and verification.
 * equation_with_reuse treats an unusable cache file as a miss and builds the equation anew, while
 * save_equation and verify_equation refuse on failure.
 */
#include "equation/files.hpp"

#include <new>

#include "archive/archive.hpp"
#include "equation/policy.hpp"
#include "kiv/lib/fingerprint.hpp"
#include "kiv/refuse.hpp"

namespace pyb = pybind11;

namespace kiv::py {

std::vector<StoredKernel> collect_stored_kernels(PyEquation& eq) {
    std::vector<StoredKernel> out;
    jit::Compiler* compiler = process_compiler();
    if (!compiler || !compiling(eq.options)) return out;
    const jit::Codegen codegen = effective_options(eq.options).codegen;
    for (std::size_t k = 0; k < rt::want_count; ++k) {
        const auto& program = eq.slots[k].program;
        // A slot may hold no program, or an interpreted one whose kernel is null; neither has
        // machine code to save.
        if (!program || !program->kernel) continue;
        auto code = program->kernel->object();
        if (code.empty()) continue;
        StoredKernel s;
        s.want = static_cast<std::uint8_t>(k);
        s.symbol = std::string(program->kernel->symbol());
        s.host = std::string(compiler->host_identity());
        s.digest = rt::fingerprint(*program->graph);
        s.codegen = codegen;
        s.code.assign(code.begin(), code.end());
        out.push_back(std::move(s));
    }
    return out;
}

archive::EquationArchive make_archive(PyEquation& eq) {
    archive::EquationArchive r;
    // Plans are built on first need and refer to nodes by number, so they are fetched before the
    // nodes are copied. validate refuses a plan whose number is not below the saved node count.
    r.jacobian = eq.jacobian_plan();
    r.hessians = eq.hessian_plans();
    r.symbols = eq.arena->names;
    r.nodes = eq.arena->nodes;
    r.roots = eq.roots;
    r.options = eq.options;
    r.model_nodes = eq.model_nodes;
    r.objects = collect_stored_kernels(eq);
    return r;
}

namespace {

bool describes(const archive::EquationArchive& file, const std::vector<rt::NodeId>& roots,
               const std::vector<std::string>& names, const std::vector<rt::Node>& nodes, std::uint64_t n) {
    // Equal root numbers alone do not show equal formulas, so the digests also cover symbols and
    // nodes, each side with its own model node count. reuse passes the arena's present size, as no
    // equation exists yet; verify_equation passes the count kept at construction.
    return file.roots == roots &&
           archive::model_digest(file.symbols, file.nodes, file.model_nodes) == archive::model_digest(names, nodes, n);
}

// The equation the cache file holds when it describes this one, else none. A
// file too large for the memory at hand is a miss like any other: rebuilding
// needs far less.
pyb::object reuse(const rt::Arena& arena, const std::vector<rt::NodeId>& roots, const std::filesystem::path& cache,
                  bool remember) {
    try {
        if (auto file = archive::load_checked(cache);
            file && describes(*file, roots, arena.names, arena.nodes, arena.size()))
            return pyb::cast(std::make_unique<PyEquation>(*file, remember));
    } catch (const std::bad_alloc&) {
    }
    return {};
}

}  // namespace

pyb::object equation_with_reuse(rt::ArenaPtr arena, std::vector<rt::NodeId> roots, const std::filesystem::path& cache,
                                bool remember) {
    // reuse only reads the arena and roots, so after a miss, when the empty object tests false,
    // both can still be moved into the new equation.
    if (pyb::object reused = reuse(*arena, roots, cache, remember)) return reused;
    auto eq = std::make_unique<PyEquation>(std::move(arena), std::move(roots), remember);
    (void)archive::write_archive(make_archive(*eq), cache);  // a cache that cannot be written only costs time
    return pyb::cast(std::move(eq));
}

void save_equation(PyEquation& eq, const std::filesystem::path& path) {
    if (auto written = archive::write_archive(make_archive(eq), path); !written) refuse(written.error());
}

void verify_equation(PyEquation& eq, const std::filesystem::path& path) {
    auto file = archive::load_checked(path);
    if (!file) refuse(file.error());
    if (!describes(*file, eq.roots, eq.arena->names, eq.arena->nodes, eq.model_nodes)) refuse(errc::archive_mismatch);
}

}  // namespace kiv::py
