// Graph files on disk: the header handed to the container, writing, reading,
// and the checks that tie the header to the payload.
#include "archive/archive.hpp"

namespace kiv::archive {

namespace {

constexpr std::uint8_t kScalarSize = sizeof(double);
constexpr std::uint8_t kScalarKind = 1;  // IEEE binary floating point

}  // namespace

rt::detail::FileHeader make_header(const EquationArchive& record) {
    rt::detail::FileHeader h;
    h.kind = kKind;
    h.version = kFormatVersion;
    h.schema = schema();
    h.scalar_size = kScalarSize;
    h.scalar_kind = kScalarKind;
    h.model_nodes = record.model_nodes;
    h.model_digest = model_digest(record.symbols, record.nodes, record.model_nodes);
    h.payload_crc = 0;
    return h;
}

std::vector<std::uint8_t> make_image(const EquationArchive& record) {
    return rt::detail::Container::pack(kKind, make_header(record), encode_payload(record));
}

std::expected<void, errc> write_archive(const EquationArchive& record, const std::filesystem::path& path) {
    return rt::detail::Container::write(path, make_image(record));
}

std::expected<ReadResult, errc> read_image(std::span<const std::uint8_t> image) {
    auto unpacked = rt::detail::Container::unpack(image, kKind);
    if (!unpacked) return std::unexpected(unpacked.error());
    rt::detail::FileHeader header = unpacked->header;

    // Another format is told apart from a damaged file before any payload byte
    // is interpreted.
    if (header.version != kFormatVersion || header.schema != schema() || header.scalar_size != kScalarSize ||
        header.scalar_kind != kScalarKind)
        return std::unexpected(errc::bad_archive);

    auto record = decode_payload(unpacked->payload);
    if (!record) return std::unexpected(record.error());
    // The container's kind views the image, which the caller may drop; the tag
    // has been matched, so name the constant instead.
    header.kind = kKind;
    return ReadResult{header, std::move(*record)};
}

std::expected<ReadResult, errc> read_archive(const std::filesystem::path& path) {
    auto bytes = rt::detail::Container::read(path);
    if (!bytes) return std::unexpected(bytes.error());
    return read_image(*bytes);
}

std::expected<void, errc> check_consistency(const rt::detail::FileHeader& header, const EquationArchive& record) {
    if (record.model_nodes != header.model_nodes || record.model_nodes > record.nodes.size() ||
        model_digest(record.symbols, record.nodes, record.model_nodes) != header.model_digest)
        return std::unexpected(errc::archive_corrupt);
    return {};
}

namespace {

// check_consistency and validate of what was read.
std::expected<EquationArchive, errc> checked(std::expected<ReadResult, errc>&& read) {
    if (!read) return std::unexpected(read.error());
    if (auto consistent = check_consistency(read->header, read->record); !consistent)
        return std::unexpected(consistent.error());
    if (auto valid = validate(read->record); !valid) return std::unexpected(valid.error());
    return std::move(read->record);
}

}  // namespace

std::expected<EquationArchive, errc> load_checked(const std::filesystem::path& path) {
    return checked(read_archive(path));
}

std::expected<EquationArchive, errc> image_checked(std::span<const std::uint8_t> image) {
    return checked(read_image(image));
}

}  // namespace kiv::archive
