// The schema value: a hash of the description of the header and payload layout.
// The description below is the only source of the value; change the layout and
// this text together, and files of the old layout are refused as another format.
#include <cstdint>
#include <string_view>

#include "archive/archive.hpp"

namespace kiv::archive {

namespace {

// Tokens separated by blanks; a token made only of digits is the byte size of
// the type name before it.
constexpr std::string_view kDescription =
    // header
    "u 4 ; schema : u 4 ; scalar_size : u 1 ; scalar_kind : u 1 ; model_nodes : u 4 ; "
    "model_digest : u 8 ; payload_crc : u 4 ; } "
    "{ "
    // payload
    "symbols : vec< str > ; "
    "nodes : vec< { op : u 1 ; a : u 4 ; b : u 4 ; c : u 4 ; value : f 8 ; slot : u 4 ; } > ; "
    "roots : vec< u 4 > ; "
    "jacobian : { value : vec< u 4 > ; partial : vec< u 4 > ; "
    "pattern : { rowptr : vec< u 8 > ; col : vec< u 4 > ; columns : u 8 ; } ; zero : u 4 ; } ; "
    "hessians : vec< { value : u 4 ; partial : vec< u 4 > ; compressed : vec< u 4 > ; "
    "coloring : { color : vec< u 8 > ; scatter : vec< u 8 > ; cell : vec< u 8 > ; } ; zero : u 4 ; } > ; "
    "hvp : { value : u 4 ; partial : vec< u 4 > ; product : vec< u 4 > ; } ; "
    "vjp : { value : vec< u 4 > ; product : vec< u 4 > ; } ; "
    "jvp : { value : vec< u 4 > ; product : vec< u 4 > ; } ; "
    "options : { backend : u 1 ; points : u 8 ; "
    "codegen : { lanes : { width_ : u 4 ; } ; opt_level : u 1 ; codegen_level : u 1 ; slp : u 1 ; "
    "loop_vectorize : u 1 ; veclib : u 1 ; contract : u 1 ; } ; "
    "warm_points : u 8 ; hot_points : u 8 ; time_passes : u 1 ; retain_object : u 1 ; } ; "
    "model_nodes : u 4 ; "
    "objects : vec< { want : u 1 ; symbol : str ; host : str ; digest : u 8 ; "
    "codegen : { lanes : { width_ : u 4 ; } ; opt_level : u 1 ; codegen_level : u 1 ; slp : u 1 ; "
    "loop_vectorize : u 1 ; veclib : u 1 ; contract : u 1 ; } ; code : blob ; } > ; "
    "}";

constexpr std::uint32_t kSeed = 0x41e3fa09u;
constexpr std::uint32_t kBytePrime = 0x01000193u;
constexpr std::uint32_t kLengthPrime = 0x502c3f11u;

constexpr bool is_size(std::string_view token) {
    for (char ch : token)
        if (ch < '0' || ch > '9') return false;
    return !token.empty();
}

constexpr std::uint32_t hash_description(std::string_view text) {
    std::uint32_t h = kSeed;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        std::size_t end = text.find(' ', i);
        if (end == std::string_view::npos) end = text.size();
        std::string_view token = text.substr(i, end - i);
        i = end;
        if (is_size(token)) {
            std::uint32_t size = 0;
            for (char ch : token) size = size * 10 + static_cast<std::uint32_t>(ch - '0');
            h = (h ^ size) * kLengthPrime;
        } else {
            for (char ch : token) h = (h ^ static_cast<std::uint8_t>(ch)) * kBytePrime;
            h = (h ^ static_cast<std::uint32_t>(token.size())) * kLengthPrime;
        }
    }
    return h;
}

constexpr std::uint32_t kSchema = hash_description(kDescription);

}  // namespace

std::uint32_t schema() { return kSchema; }

}  // namespace kiv::archive
