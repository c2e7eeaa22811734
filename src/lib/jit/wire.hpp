#pragma once
// The frames the library and its compiler process exchange over a socket.
//
// A frame is a 20-byte header, integers little-endian (magic "KIVJ", kind u32,
// payload length u64, CRC-32 of the first 16 header bytes and the payload),
// then the payload. Neither side trusts the other's bytes: every length is
// checked against the kind's limit before anything is read, memory grows only
// with bytes that really arrived, a frame whose checksum does not hold (bytes
// damaged on the way) is refused, and payloads are decoded with bounds checks.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/patience.hpp"
#include "kiv/lib/jit.hpp"
#include "object_code.hpp"
#include "pieces.hpp"

namespace kiv::jit::detail::wire {

enum class Kind : std::uint32_t {
    hello = 1,    // process -> library: the host identity, once at start
    compile = 2,  // library -> process: settings and one piece of a program
    object = 3,   // process -> library: object code and pass timing report
    failure = 4,  // process -> library: why a compilation failed
};

std::vector<std::uint8_t> hello(std::string_view host_identity);
std::vector<std::uint8_t> compile(const BuildSettings& settings, const KernelLayout& layout, const Piece& piece);
std::vector<std::uint8_t> object(const ObjectCode& code);
std::vector<std::uint8_t> failure(const Failure& failure);

struct Frame {
    Kind kind;
    std::vector<std::uint8_t> payload;
};

// Sends a whole frame; false when the peer is gone or out of patience
// (none: it waits as long as it takes). Never raises SIGPIPE.
bool send(int fd, std::span<const std::uint8_t> frame, io::Patience* patience = nullptr);

// Reads one frame of one of the `accepted` kinds. A peer that closed, a
// foreign magic, another kind, a length over the kind's limit, a checksum
// that does not hold or a peer out of patience is a Failure.
Result<Frame> receive(int fd, std::span<const Kind> accepted, io::Patience* patience = nullptr);

std::optional<std::string> read_hello(std::span<const std::uint8_t> payload);
struct Compile {
    BuildSettings settings;
    KernelLayout layout;
    Piece piece;
};
// Decodes the frame only: whether the piece fits its layout is check_piece's to say.
std::optional<Compile> read_compile(std::span<const std::uint8_t> payload);
std::optional<ObjectCode> read_object(std::span<const std::uint8_t> payload);
std::optional<Failure> read_failure(std::span<const std::uint8_t> payload);

}  // namespace kiv::jit::detail::wire
