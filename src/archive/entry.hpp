#pragma once
// The ways an equation comes to be: from source texts, from the outputs of a
// model (whose call belongs to the bindings), from a graph file; each with
// the reuse of a cache file when one is named. And the ways it is kept: saved
// to a graph file, or checked against one.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "equation/equation.hpp"

namespace kiv::archive {

using OptionalPath = std::optional<std::filesystem::path>;

rt::Equation equation_from_texts(const std::vector<std::string>& sources, const OptionalPath& cache,
                                 bool remember);
rt::Equation equation_from_roots(rt::ArenaPtr arena, std::vector<rt::NodeId> roots, const OptionalPath& cache,
                                 bool remember);
rt::Equation load_equation(const std::filesystem::path& path, bool remember);

// Writes the equation's graph file; refuses a file that does not describe it.
void save_equation(rt::Equation& eq, const std::filesystem::path& path);
void verify_equation(rt::Equation& eq, const std::filesystem::path& path);

}  // namespace kiv::archive
