#pragma once
// The graph file container of libkiv.so.1: framing (magic, kind, header, payload
// length, CRC-32), atomic writes and checked reads.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "kiv/errc.hpp"
#include "kiv/lib/export.hpp"

namespace kiv::rt::detail {

struct FileHeader {
    std::string_view kind;          // 8 bytes, "kivgraph"
    std::uint32_t version = 0;
    std::uint32_t schema = 0;
    std::uint8_t scalar_size = 0;
    std::uint8_t scalar_kind = 0;
    std::uint32_t model_nodes = 0;
    std::uint64_t model_digest = 0;
    std::uint32_t payload_crc = 0;  // filled by pack
};

struct Unpacked {
    FileHeader header;                     // kind views the input bytes
    std::span<const std::uint8_t> payload; // views the input bytes
};

struct KIV_LIB_API Container {
    // The whole file image.
    static std::vector<std::uint8_t> pack(std::string_view kind, const FileHeader& header,
                                          std::span<const std::uint8_t> payload);
    // Temporary file in the target's directory, flushed, renamed over the
    // target: readers see the old file or the new one, never a torn one.
    // Symbolic links are written through to their final target; a target that
    // exists and is not a regular file is refused (archive_io). A replaced
    // file keeps its permission bits. A successful write removes the
    // temporary files that dead writers of this user left beside the target.
    static std::expected<void, errc> write(const std::filesystem::path& path,
                                           std::span<const std::uint8_t> image);
    // Anything but a regular file is refused (archive_io) without waiting.
    // A file that begins as a container is read no further than its header
    // declares, and not past the header when its size is not the declared
    // one: unpack refuses what comes back (archive_corrupt), and a sparse or
    // extended file costs no more than its header promises.
    static std::expected<std::vector<std::uint8_t>, errc> read(const std::filesystem::path& path);
    // bad_archive for a wrong magic or kind; archive_corrupt for truncation, a
    // length that does not match or a checksum that does not hold.
    static std::expected<Unpacked, errc> unpack(std::span<const std::uint8_t> bytes,
                                                std::string_view kind);
};

}  // namespace kiv::rt::detail
