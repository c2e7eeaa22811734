#pragma once
// Long lists of symbols in reprs and notes: past kListed items, the first
// kFirst, "...", the last kLast and the count, so a repr or a note stays a line
// and what follows the list is still seen. (kiv's own.)
#include <cstddef>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace kiv::py {

inline constexpr std::size_t kListed = 16;
inline constexpr std::size_t kFirst = 6;
inline constexpr std::size_t kLast = 3;

// The items joined by ", "; `text` gives each one's text.
template <class T, class Text>
std::string listed(const std::vector<T>& items, Text text) {
    std::string out;
    auto add = [&](std::size_t i) {
        if (!out.empty()) out += ", ";
        out += text(items[i]);
    };
    if (items.size() <= kListed) {
        for (std::size_t i = 0; i < items.size(); ++i) add(i);
        return out;
    }
    for (std::size_t i = 0; i < kFirst; ++i) add(i);
    out += ", ...";
    for (std::size_t i = items.size() - kLast; i < items.size(); ++i) add(i);
    return fmt::format("{}; {} symbols", out, items.size());
}

}  // namespace kiv::py
