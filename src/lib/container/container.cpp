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
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include <boost/crc.hpp>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/fd.hpp"

namespace kiv::rt::detail {

namespace {

using io::Fd;
using io::sync;
using io::write_all;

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
// Temporary files are named ".NAME.tmp.PID.RANDOM": NAME is the target's name cut
// so that the decorated one still fits NAME_MAX, PID the writer's process id in
// decimal, RANDOM ten characters of kDigits.
constexpr std::size_t kNameKept = 96;
constexpr std::size_t kRandomChars = 10;
constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";

std::string temp_prefix(const std::string& name) {
    std::string prefix(1, '.');
    prefix.append(name, 0, kNameKept);
    prefix += ".tmp.";
    return prefix;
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
    std::string s = std::to_string(::getpid()) + ".";
    for (std::size_t i = 0; i < kRandomChars; ++i) {
        s += kDigits[r % kDigits.size()];
        r /= kDigits.size();
    }
    return s;
}

// The writer's process id when `entry` is exactly a temporary file name with
// this prefix, as unique_suffix makes them; nothing for any other name.
std::optional<pid_t> temp_writer(std::string_view entry, std::string_view prefix) {
    if (!entry.starts_with(prefix)) return std::nullopt;
    entry.remove_prefix(prefix.size());
    const std::size_t dot = entry.find('.');
    if (dot == std::string_view::npos || entry.size() - dot - 1 != kRandomChars) return std::nullopt;
    const std::string_view digits = entry.substr(0, dot);
    const std::string_view random = entry.substr(dot + 1);
    if (digits.empty() || digits.front() == '0') return std::nullopt;
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc{} || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
    if (random.find_first_not_of(kDigits) != std::string_view::npos) return std::nullopt;
    return pid;
}

// EPERM means the process exists under another user.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Removes what writers that died left beside the target: files named exactly
// as their temporary files, regular, of this user, whose writer no longer
// exists and which nobody holds locked (a live writer in another PID namespace
// does). Anything unsure stays; a file left behind costs only space.
void remove_stale_temporaries(int dir_fd, const std::string& name) {
    const int scan_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (scan_fd < 0) return;
    DIR* dir = ::fdopendir(scan_fd);
    if (!dir) {
        ::close(scan_fd);
        return;
    }
    const std::string prefix = temp_prefix(name);
    const uid_t me = ::geteuid();
    while (const dirent* entry = ::readdir(dir)) {
        const char* file = entry->d_name;
        const std::optional<pid_t> writer = temp_writer(file, prefix);
        if (!writer || process_exists(*writer)) continue;
        struct stat st{};
        if (::fstatat(dir_fd, file, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me)
            continue;
        Fd f(::openat(dir_fd, file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat opened{};
        if (f.get() < 0 || ::fstat(f.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
            continue;
        if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) continue;
        ::unlinkat(dir_fd, file, 0);
    }
    ::closedir(dir);
}

// Appends to `bytes` what `fd` holds until end of file or until `bytes` has
// `most` bytes, reserving `expect` bytes first; false on a read error.
bool read_up_to(int fd, std::vector<std::uint8_t>& bytes, std::uint64_t most, std::uint64_t expect = 0) {
    bytes.reserve(static_cast<std::size_t>(std::max<std::uint64_t>(expect, bytes.size())));
    std::size_t used = bytes.size();
    while (used < most) {
        if (used == bytes.size()) {
            const std::uint64_t grow = std::max<std::uint64_t>(bytes.capacity() - bytes.size(), 64 * 1024);
            bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() + grow, most)));
        }
        const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    bytes.resize(used);
    return true;
}

// The file a write to a path creates or replaces, and the permission bits of
// the one it replaces.
struct Target {
    std::filesystem::path path;
    std::optional<mode_t> mode;
};

constexpr int kMaxLinks = 40;  // the kernel's own limit for one path

// Whether open() would follow this link for us: in a sticky world-writable
// directory (/tmp) only our own links and the directory owner's are followed,
// so nobody can plant one there that redirects our writes.
bool may_follow(const std::filesystem::path& link, const struct stat& st) {
    if (st.st_uid == ::geteuid()) return true;
    std::filesystem::path dir = link.parent_path();
    if (dir.empty()) dir = ".";
    struct stat d{};
    if (::stat(dir.c_str(), &d) != 0) return false;
    const bool shared = (d.st_mode & S_ISVTX) && (d.st_mode & S_IWOTH);
    return !shared || d.st_uid == st.st_uid;
}

// Symbolic links are followed to their final target, which the write
// replaces so that the links stay links. That target must be a regular file,
// or not exist yet: a dangling link has its target created, as open() through
// it would. Anything else (device, FIFO, socket, directory, a loop of links)
// is refused.
std::optional<Target> resolve(std::filesystem::path p) {
    for (int hop = 0; hop <= kMaxLinks; ++hop) {
        struct stat st{};
        if (::lstat(p.c_str(), &st) != 0) {
            if (errno == ENOENT && p.has_filename()) return Target{p, std::nullopt};
            return std::nullopt;
        }
        if (S_ISREG(st.st_mode)) return Target{p, st.st_mode & 0777};
        if (!S_ISLNK(st.st_mode) || !may_follow(p, st)) return std::nullopt;
        std::error_code ec;
        std::filesystem::path to = std::filesystem::read_symlink(p, ec);
        if (ec) return std::nullopt;
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
    return std::nullopt;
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
    const std::optional<Target> target = resolve(path);
    if (!target) return fail;
    std::filesystem::path dir = target->path.parent_path();
    if (dir.empty()) dir = ".";
    const std::string name = target->path.filename().native();

    // mkstemp-style exclusive create. A new file asks for 0666 so that the
    // kernel applies the umask (and any default ACL) exactly as for a normally
    // created file; a replacement asks for the old bits, which the umask can
    // only narrow, so the temporary file is never more open than the result.
    std::string temp;
    Fd out;
    for (int attempt = 0; attempt < 100 && out.get() < 0; ++attempt) {
        temp = (dir / (temp_prefix(name) + unique_suffix())).native();
        out.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, target->mode.value_or(0666)));
        if (out.get() < 0 && errno != EEXIST) return fail;
    }
    if (out.get() < 0) return fail;
    // Held until the rename: other writers leave a locked file alone even when
    // our process id means nothing to them (another PID namespace).
    (void)::flock(out.get(), LOCK_EX | LOCK_NB);
    // Restores what the umask took; where the file system keeps no modes this
    // fails and the file is only narrower.
    if (target->mode) (void)::fchmod(out.get(), *target->mode);

    bool ok = write_all(out.get(), image.data(), image.size()) && sync(out.get());
    const Fd held(::dup(out.get()));  // keeps the lock while `out` closes
    ok = out.close() && ok;
    if (!ok || ::rename(temp.c_str(), target->path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return fail;
    }

    // Make the rename itself durable. The new file is already in place, so a
    // directory we may not open (search-only permission) or one whose file
    // system cannot sync directories (EINVAL) leaves it as durable as the
    // system allows; only a failed sync is an error.
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.get() < 0) return {};
    if (!sync(d.get()) && errno != EINVAL) return fail;
    remove_stale_temporaries(d.get(), name);
    return {};
}

std::expected<std::vector<std::uint8_t>, errc> Container::read(const std::filesystem::path& path) {
    const auto fail = std::unexpected(errc::archive_io);
    if (path.empty()) return fail;
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
    Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (in.get() < 0) return fail;
    struct stat st{};
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail;
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) return fail;
    const auto size = static_cast<std::uint64_t>(st.st_size);

    std::vector<std::uint8_t> bytes;
    if (!read_up_to(in.get(), bytes, std::min<std::uint64_t>(size, kHeaderSize))) return fail;
    // A file that begins as a container says how long it is. One whose size
    // says otherwise (a sparse or extended file, say) is not read on: its
    // header alone tells unpack that it is damaged. Otherwise nothing past the
    // declared end, and one byte more that tells a file grown meanwhile, is read.
    std::uint64_t most = kMaxFileSize + 1;
    if (bytes.size() == kHeaderSize && std::equal(kMagic.begin(), kMagic.end(), bytes.begin())) {
        const std::uint64_t declared = get<std::uint64_t>(bytes.data() + kLengthAt);
        if (declared > kMaxFileSize - kHeaderSize || kHeaderSize + declared != size) return bytes;
        most = kHeaderSize + declared + 1;
    }
    // The size is only a hint: read to end of file, never past the limit.
    if (!read_up_to(in.get(), bytes, most, std::min(size + 1, most))) return fail;
    if (bytes.size() > kMaxFileSize) return fail;
    return bytes;
}

}  // namespace kiv::rt::detail
