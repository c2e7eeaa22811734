// Parses formulas with kiv's text grammar (libkiv.so.1) and prints each as the
// flat list of entries the parser makes, every entry using only earlier ones.
//   parse_formula 'x*y + sin(z)' 'hypot(x, 2'
// A formula the grammar refuses is reported with its reason; the exit status
// is 1 when any was refused.
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "kiv/errc.hpp"
#include "kiv/lib/text.hpp"
#include "kiv/ops.hpp"

namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

void print(const kiv::rt::text::Parsed& parsed) {
    for (std::size_t k = 0; k < parsed.nodes.size(); ++k) {
        const auto& node = parsed.nodes[k];
        fmt::print("  %{} = ", k);
        if (node.leaf == 1) {
            fmt::print("symbol {}\n", parsed.names[node.index]);
        } else if (node.leaf == 2) {
            fmt::print("number {}\n", parsed.literals[node.index]);
        } else {
            fmt::print("{}", kiv::rt::op_table[node.op].name);
            for (std::uint32_t operand : {node.a, node.b, node.c})
                if (operand != kNone) fmt::print(" %{}", operand);
            fmt::print("\n");
        }
    }
    fmt::print("  result %{}\n", parsed.root);
}

}  // namespace

int main(int argc, char** argv) {
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view source = argv[i];
        auto parsed = kiv::rt::text::parse(source);
        if (!parsed) {
            // kiv::error formats as the code's message.
            fmt::print(stderr, "{}: {}\n", source, kiv::error{parsed.error()});
            status = 1;
            continue;
        }
        fmt::print("{}\n", source);
        print(*parsed);
    }
    return status;
}
