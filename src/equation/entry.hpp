#pragma once
// The ways an equation comes to be: from texts, from a model, from a file.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

namespace kiv::py {

using OptionalPath = std::optional<std::filesystem::path>;

pybind11::object equation_from_texts(const std::vector<std::string>& sources, const OptionalPath& cache,
                                     bool remember);
pybind11::object equation_from_model(pybind11::object model, const OptionalPath& cache, bool remember);
pybind11::object load_equation(const std::filesystem::path& path, bool remember);

}  // namespace kiv::py
