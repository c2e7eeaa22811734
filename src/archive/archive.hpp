#pragma once
// Graph files: the payload encoding, the header, the model digest, the schema
// value, reading and checking.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "archive/record.hpp"
#include "kiv/errc.hpp"
#include "kiv/lib/container.hpp"

namespace kiv::archive {

inline constexpr std::uint32_t kFormatVersion = 3;
inline constexpr std::string_view kKind = "kivgraph";

// The schema value of this build's header and payload layout.
std::uint32_t schema();

// FNV-1a over the names and the first n nodes.
std::uint64_t model_digest(const std::vector<std::string>& names, std::span<const rt::Node> nodes,
                           std::uint64_t n);

std::vector<std::uint8_t> encode_payload(const EquationArchive& record);
std::expected<EquationArchive, errc> decode_payload(std::span<const std::uint8_t> payload);

// The header write_archive gives the container for this record.
rt::detail::FileHeader make_header(const EquationArchive& record);

// The file image of a record: the bytes write_archive writes.
std::vector<std::uint8_t> make_image(const EquationArchive& record);
std::expected<void, errc> write_archive(const EquationArchive& record, const std::filesystem::path& path);

struct ReadResult {
    rt::detail::FileHeader header;
    EquationArchive record;
};
std::expected<ReadResult, errc> read_archive(const std::filesystem::path& path);
// read_archive on a file image already in memory.
std::expected<ReadResult, errc> read_image(std::span<const std::uint8_t> image);
std::expected<void, errc> check_consistency(const rt::detail::FileHeader& header, const EquationArchive& record);
std::expected<void, errc> validate(const EquationArchive& record);

// read_archive, check_consistency and validate in that order.
std::expected<EquationArchive, errc> load_checked(const std::filesystem::path& path);
// The same checks on a file image already in memory.
std::expected<EquationArchive, errc> image_checked(std::span<const std::uint8_t> image);

}  // namespace kiv::archive
