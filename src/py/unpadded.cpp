#include "py/unpadded.hpp"

#include <map>
#include <string_view>

#include <fmt/format.h>
#include <pybind11/pybind11.h>

#include "py/text.hpp"

namespace kiv::py {

namespace {

// A name's prefix and its trailing digits (empty when it ends in none).
std::pair<std::string_view, std::string_view> split(std::string_view name) {
    std::size_t i = name.size();
    while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') --i;
    return {name.substr(0, i), name.substr(i)};
}

// Numeric order of two digit strings of any length.
bool less(std::string_view a, std::string_view b) {
    auto strip = [](std::string_view d) {
        while (d.size() > 1 && d.front() == '0') d.remove_prefix(1);
        return d;
    };
    a = strip(a);
    b = strip(b);
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> misordered_numbers(const std::vector<std::string>& names) {
    // The last name seen of each prefix, and its digits.
    std::map<std::string_view, std::pair<std::string_view, std::string_view>> last;
    for (const std::string& name : names) {
        const auto [prefix, digits] = split(name);
        if (digits.empty()) continue;
        auto [at, fresh] = last.try_emplace(prefix, name, digits);
        if (!fresh) {
            if (less(digits, at->second.second)) return std::pair{std::string(at->second.first), name};
            at->second = {name, digits};
        }
    }
    return std::nullopt;
}

void warn_unpadded(const std::pair<std::string, std::string>& pair) {
    const std::string_view prefix = split(pair.second).first;
    const std::string text = fmt::format(
        "this equation's symbols are numbered without zero padding, so they are in name order ({} before {}) and "
        "a list or array point is read in that order; name them with kiv.symbols(\"{}\", n), which pads the "
        "numbers, or pass a dictionary keyed by symbol name, such as {{\"{}\": 1.0, ...}}",
        pair.first, pair.second, prefix, pair.second);
    // The warning points at the Python line that passed the point.
    pybind11::module_::import("warnings").attr("warn")(decoded(text), pybind11::handle(PyExc_UserWarning), 1);
}

}  // namespace kiv::py
