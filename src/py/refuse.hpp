#pragma once
// The exception every refusal is thrown as. Free of Python so the engine can
// refuse too; the module's translator turns it into Error.
#include <stdexcept>

#include "kiv/errc.hpp"

namespace kiv::py {

class PyError : public kiv::error, public std::runtime_error {
public:
    explicit PyError(errc code);
};

// Throws PyError(code): the one way anything refuses.
[[noreturn]] void refuse(errc code);

}  // namespace kiv::py
