/*
 * Throws error codes as one exception, catchable as kiv::error or std::runtime_error.
 */
#include "py/refuse.hpp"

namespace kiv::py {

PyError::PyError(errc code)
    : kiv::error{code}, std::runtime_error(fmt::format("{}", kiv::error{code})) {}

void refuse(errc code) { throw PyError(code); }

}  // namespace kiv::py
