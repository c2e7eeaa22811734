// The graph file container: a fixed little-endian header, the payload, and a
// CRC-32 over both; files are replaced atomically and read defensively.
//
// Layout (offsets in bytes, integers little-endian):
//    0  magic         8  89 4B 49 56 0D 0A 1A 0A  ("\x89KIV\r\n\x1a\n")
//    8  kind          8  the kind tag, NUL-padded
//   16  version       4
//   20  schema        4
//   24  scalar_size   1
//   25  scalar_kind   1
//   26  model_nodes   4
//   30  model_digest  8
//   38  payload_crc   4  CRC-32 of bytes [0, 38) and [42, end)
//   42  payload_len   8  number of payload bytes that follow
//   50  payload
#include "kiv/lib/container.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <boost/crc.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv::rt::detail {

namespace {

// The leading high byte catches 7-bit transports, CR LF and LF catch line-ending
// conversion, ^Z stops a DOS-style type.
constexpr std::array<std::uint8_t, 8> kMagic{0x89, 'K', 'I', 'V', '\r', '\n', 0x1A, '\n'};

constexpr std::size_t kMagicAt = 0;
constexpr std::size_t kKindAt = 8;
constexpr std::size_t kKindSize = 8;
constexpr std::size_t kVersionAt = 16;
constexpr std::size_t kSchemaAt = 20;
constexpr std::size_t kScalarSizeAt = 24;
constexpr std::size_t kScalarKindAt = 25;
constexpr std::size_t kModelNodesAt = 26;
constexpr std::size_t kDigestAt = 30;
constexpr std::size_t kCrcAt = 38;
constexpr std::size_t kLengthAt = 42;
constexpr std::size_t kHeaderSize = 50;

// Far above any real graph file; stops a hostile path from making us allocate
// or read without bound.
constexpr std::uint64_t kMaxFileSize = std::uint64_t{4} << 30;

template <class T>
void put(std::uint8_t* at, T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

template <class T>
T get(const std::uint8_t* at) {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(at[i]) << (8 * i));
    return v;
}

// The stored tag: the kind's first eight bytes, NUL-padded.
std::array<std::uint8_t, kKindSize> tag_of(std::string_view kind) {
    std::array<std::uint8_t, kKindSize> tag{};
    std::copy_n(kind.begin(), std::min(kind.size(), kKindSize), tag.begin());
    return tag;
}

// Everything but the checksum field itself.
std::uint32_t checksum(std::span<const std::uint8_t> image) {
    boost::crc_32_type crc;
    crc.process_bytes(image.data(), kCrcAt);
    crc.process_bytes(image.data() + kLengthAt, image.size() - kLengthAt);
    return crc.checksum();
}

// A file descriptor closed on scope exit.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Close now, reporting the error a deferred write may surface only here.
    bool close() {
        int f = fd;
        fd = -1;
        return ::close(f) == 0;
    }
};

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool sync(int fd) {
    while (::fsync(fd) != 0)
        if (errno != EINTR) return false;
    return true;
}

// A name unlikely to be in use by another writer (thread or process); O_EXCL
// settles the rare collision.
std::string unique_suffix() {
    static std::atomic<std::uint64_t> counter{0};
    thread_local const int anchor = 0;
    auto mix = [](std::uint64_t z) {  // splitmix64 finaliser
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    };
    std::uint64_t r = mix(static_cast<std::uint64_t>(
                              std::chrono::steady_clock::now().time_since_epoch().count()) ^
                          mix(counter.fetch_add(1) + 0x9E3779B97F4A7C15ull) ^
                          mix(reinterpret_cast<std::uintptr_t>(&anchor)));
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string s = std::to_string(::getpid()) + ".";
    for (int i = 0; i < 10; ++i) {
        s += kDigits[r % 36];
        r /= 36;
    }
    return s;
}

}  // namespace

std::vector<std::uint8_t> Container::pack(std::string_view kind, const FileHeader& header,
                                          std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> image(kHeaderSize + payload.size());
    std::uint8_t* p = image.data();
    std::copy(kMagic.begin(), kMagic.end(), p + kMagicAt);
    auto tag = tag_of(kind);
    std::copy(tag.begin(), tag.end(), p + kKindAt);
    put<std::uint32_t>(p + kVersionAt, header.version);
    put<std::uint32_t>(p + kSchemaAt, header.schema);
    p[kScalarSizeAt] = header.scalar_size;
    p[kScalarKindAt] = header.scalar_kind;
    put<std::uint32_t>(p + kModelNodesAt, header.model_nodes);
    put<std::uint64_t>(p + kDigestAt, header.model_digest);
    put<std::uint64_t>(p + kLengthAt, payload.size());
    if (!payload.empty()) std::memcpy(p + kHeaderSize, payload.data(), payload.size());
    put<std::uint32_t>(p + kCrcAt, checksum(image));
    return image;
}

std::expected<Unpacked, errc> Container::unpack(std::span<const std::uint8_t> bytes,
                                                std::string_view kind) {
    // A tag longer than the field can never have been written faithfully.
    if (kind.size() > kKindSize) return std::unexpected(errc::bad_archive);
    // Identify the file by whatever prefix is present: a stranger is bad_archive,
    // a cut-off file of ours is archive_corrupt.
    auto tag = tag_of(kind);
    std::array<std::uint8_t, kKindAt + kKindSize> ident;
    std::copy(kMagic.begin(), kMagic.end(), ident.begin());
    std::copy(tag.begin(), tag.end(), ident.begin() + kKindAt);
    std::size_t present = std::min(bytes.size(), ident.size());
    if (!std::equal(ident.begin(), ident.begin() + present, bytes.begin()))
        return std::unexpected(errc::bad_archive);
    if (bytes.size() < kHeaderSize) return std::unexpected(errc::archive_corrupt);

    const std::uint8_t* p = bytes.data();
    if (get<std::uint64_t>(p + kLengthAt) != bytes.size() - kHeaderSize)
        return std::unexpected(errc::archive_corrupt);
    std::uint32_t crc = get<std::uint32_t>(p + kCrcAt);
    if (crc != checksum(bytes)) return std::unexpected(errc::archive_corrupt);

    Unpacked out;
    out.header.kind = std::string_view(reinterpret_cast<const char*>(p + kKindAt), kind.size());
    out.header.version = get<std::uint32_t>(p + kVersionAt);
    out.header.schema = get<std::uint32_t>(p + kSchemaAt);
    out.header.scalar_size = p[kScalarSizeAt];
    out.header.scalar_kind = p[kScalarKindAt];
    out.header.model_nodes = get<std::uint32_t>(p + kModelNodesAt);
    out.header.model_digest = get<std::uint64_t>(p + kDigestAt);
    out.header.payload_crc = crc;
    out.payload = bytes.subspan(kHeaderSize);
    return out;
}

std::expected<void, errc> Container::write(const std::filesystem::path& path,
                                           std::span<const std::uint8_t> image) {
    const auto fail = std::unexpected(errc::archive_io);
    if (path.empty() || !path.has_filename()) return fail;
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";

    // mkstemp-style exclusive create, but with mode 0666 so the kernel applies
    // the umask (and any default ACL) exactly as for a normally created file.
    std::string temp;
    Fd out;
    for (int attempt = 0; attempt < 100 && out.fd < 0; ++attempt) {
        // Cut long names so the decorated one still fits NAME_MAX.
        std::string name(1, '.');
        name += path.filename().native().substr(0, 96);
        name += ".tmp.";
        name += unique_suffix();
        temp = (dir / name).native();
        out.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (out.fd < 0 && errno != EEXIST) return fail;
    }
    if (out.fd < 0) return fail;

    bool ok = write_all(out.fd, image.data(), image.size()) && sync(out.fd);
    ok = out.close() && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return fail;
    }

    // Make the rename itself durable. The new file is already in place, so a
    // directory we may not open (search-only permission) or one whose file
    // system cannot sync directories (EINVAL) leaves it as durable as the
    // system allows; only a failed sync is an error.
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd >= 0 && !sync(d.fd) && errno != EINVAL) return fail;
    return {};
}

std::expected<std::vector<std::uint8_t>, errc> Container::read(const std::filesystem::path& path) {
    const auto fail = std::unexpected(errc::archive_io);
    if (path.empty()) return fail;
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
    Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (in.fd < 0) return fail;
    struct stat st{};
    if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail;
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) return fail;

    // The size is only a hint: read to end of file, never past the limit.
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t used = 0;
    for (;;) {
        if (used == bytes.size()) {
            if (bytes.size() > kMaxFileSize) return fail;
            std::size_t grow = std::max<std::size_t>(bytes.capacity() - bytes.size(), 64 * 1024);
            bytes.resize(bytes.size() + grow);
        }
        ssize_t n = ::read(in.fd, bytes.data() + used, bytes.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    if (used > kMaxFileSize) return fail;
    bytes.resize(used);
    return bytes;
}

}  // namespace kiv::rt::detail
