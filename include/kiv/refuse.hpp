#pragma once
// The exception every refusal is thrown as. Free of Python, so every part of
// the engine refuses the same way; the module's translator turns it into Error.
#include <stdexcept>

#include <fmt/format.h>

#include "kiv/errc.hpp"

namespace kiv::py {

class PyError : public kiv::error, public std::runtime_error {
public:
    explicit PyError(errc code) : kiv::error{code}, std::runtime_error(fmt::format("{}", kiv::error{code})) {}
};

// Throws PyError(code): the one way anything refuses.
[[noreturn]] inline void refuse(errc code) { throw PyError(code); }

}  // namespace kiv::py
