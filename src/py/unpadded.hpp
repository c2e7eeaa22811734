#pragma once
// Symbols numbered without zero padding (x1 .. x12) sort by name, so x10 comes
// before x2, and a point given as a list or array is read in that order. kiv
// warns once per equation, at the first point it reads as a list or array;
// dictionaries name their symbols and never warn. (kiv's own.)
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kiv::py {

// Two names of one prefix whose numbers run against their name order (x10
// before x2), the first such pair in name order; none when every prefix's
// numbers rise with their names. `names` are sorted.
std::optional<std::pair<std::string, std::string>> misordered_numbers(const std::vector<std::string>& names);

// Issues the UserWarning about that pair; a warning turned into an error
// propagates.
void warn_unpadded(const std::pair<std::string, std::string>& pair);

}  // namespace kiv::py
