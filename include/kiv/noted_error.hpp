#pragma once
// A refusal that also explains itself to the person reading the traceback: the
// message stays the code's own, the explanation travels beside it and becomes
// an exception note in Python. Explanations are built on the error path only.
#include <string>
#include <utility>

#include "kiv/refuse.hpp"

namespace kiv::py {

class NotedError : public PyError {
public:
    NotedError(errc code, std::string note) : PyError(code), note_(std::move(note)) {}
    const std::string& note() const noexcept { return note_; }

private:
    std::string note_;
};

[[noreturn]] inline void refuse(errc code, std::string note) { throw NotedError(code, std::move(note)); }

}  // namespace kiv::py
