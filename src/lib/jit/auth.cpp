/*
 * Guards stored object code with an HMAC-SHA256 under a key file that belongs to one user.
 * KeyStore gets the key through load_or_create_secret, which reads the existing file or publishes
 * a new one, and seal and open take that secret to pack and unpack blobs. open recomputes the tag
 * before it reads any field. sealed_size works from the header alone, without the key, so its
 * answer is only a claim until open has accepted the whole blob. Failures to load the key or open
 * a blob carry a reason, which KeyStore reduces to a null pointer.
 */
#include "auth.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "io/fd.hpp"
#include "io/private_dir.hpp"

namespace kiv::jit::detail {

namespace {

constexpr std::array<std::uint8_t, 8> kMagic{'K', 'I', 'V', 'O', 'B', 'J', '1', '\0'};
// Must equal kSealedHeader, which sealed_size asserts; the last field that seal writes ends at 56
// + 8 = 64.
constexpr std::size_t kHeader = 64;
constexpr std::size_t kMac = 32;

Failure refuse(std::string detail) { return Failure{errc::jit_object, std::move(detail)}; }

std::string errno_text(int e) { return std::strerror(e); }

using io::Fd;
using io::read_exactly;
using io::write_all;

// The key's directory, opened and checked: a directory of this user that no
// one else may write to, or anyone could swap the key under us.
Result<Fd> open_key_directory(const std::filesystem::path& dir, int& open_errno) {
    auto fd = io::open_private_dir(dir, open_errno);
    if (!fd) return std::unexpected(refuse("kernel key directory " + fd.error()));
    return std::move(*fd);
}

// Opened without blocking and checked before a byte is read: a FIFO or a
// device at the key's name is refused like any file that is not the key.
Result<Secret> read_secret(int dir, const std::string& name, int* open_errno) {
    // O_NOFOLLOW makes a symbolic link at the key's name fail to open, and the checks below use
    // fstat on this descriptor, so they describe the very file that is then read.
    Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // open_errno ends up non-zero only when the open itself failed, so a file that exists but is
    // refused never looks like a missing one, which the caller would answer by creating a key.
    if (fd.get() < 0) {
        *open_errno = errno;
        return std::unexpected(refuse("kernel key " + name + ": " + errno_text(errno)));
    }
    *open_errno = 0;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(refuse("kernel key: cannot stat " + name));
    if (!S_ISREG(st.st_mode)) return std::unexpected(refuse("kernel key is not a regular file"));
    if (st.st_uid != ::getuid()) return std::unexpected(refuse("kernel key is owned by another user"));
    // 0600 and 0400 pass; 0640 leaves 040 and is refused.
    if ((st.st_mode & 077) != 0)
        return std::unexpected(refuse("kernel key is readable or writable by others"));
    if (st.st_size != static_cast<off_t>(sizeof(Secret)))
        return std::unexpected(refuse("kernel key has the wrong size"));
    Secret secret{};
    if (!read_exactly(fd.get(), secret.data(), secret.size()))
        return std::unexpected(refuse("kernel key: short read"));
    return secret;
}

// Little-endian whatever the host: put32 of 0x01020304 stores 04 03 02 01. The caller must already
// have sized out to hold the bytes, as nothing here grows it.
void put64(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t get64(std::span<const std::uint8_t> in, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{in[at + i]} << (8 * i);
    return v;
}
std::uint32_t get32(std::span<const std::uint8_t> in, std::size_t at) {
    std::uint32_t v = 0;
    // Widened before the shift, since a plain byte would promote to int, where a top byte of 0x80
    // or more shifted by 24 does not fit.
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{in[at + i]} << (8 * i);
    return v;
}

std::array<std::uint8_t, kMac> mac(const Secret& secret, const std::uint8_t* data, std::size_t size) {
    std::array<std::uint8_t, kMac> out{};
    unsigned int len = 0;
    ::HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), data, size, out.data(), &len);
    return out;
}

}  // namespace

std::filesystem::path default_key_path() {
    // The password database, not $HOME: a stored kernel must not become
    // adoptable because someone pointed an environment variable elsewhere.
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    while (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    // An empty path stands for no usable home directory; load_or_create_secret refuses it.
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return {};
    return std::filesystem::path(found->pw_dir) / ".config" / "kiv" / "kernel.key";
}

Result<Secret> load_or_create_secret(const std::filesystem::path& path) {
    if (path.empty() || !path.is_absolute() || !path.has_filename())
        return std::unexpected(refuse("no home directory for the kernel key"));
    const std::string name = path.filename().string();
    int open_errno = 0;
    auto opened = open_key_directory(path.parent_path(), open_errno);
    // Only a missing directory is created. One that opened but failed its checks leaves open_errno
    // at 0 and is refused below.
    if (!opened && open_errno == ENOENT) {
        if (!io::make_private_dirs(path.parent_path()))
            return std::unexpected(refuse("cannot create " + path.parent_path().string()));
        // Goes through the same checks again, because make_private_dirs also succeeds on
        // directories that were already there.
        opened = open_key_directory(path.parent_path(), open_errno);
    }
    if (!opened) return std::unexpected(opened.error());
    Fd dir = std::move(*opened);
    auto existing = read_secret(dir.get(), name, &open_errno);
    if (existing || open_errno != ENOENT) return existing;

    // Write the secret under a private temporary name, then publish it with
    // link(), which never replaces an existing file: two processes racing to
    // create the key both end up reading the one that won.
    Secret fresh{};
    if (!io::fill_random(fresh.data(), fresh.size())) return std::unexpected(refuse("getrandom failed"));
    const std::string temp = io::temporary_name(name);
    {
        Fd fd(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) return std::unexpected(refuse("cannot create the kernel key: " + errno_text(errno)));
        bool ok = write_all(fd.get(), fresh.data(), fresh.size()) && io::sync(fd.get());
        if (!ok) {
            ::unlinkat(dir.get(), temp.c_str(), 0);
            return std::unexpected(refuse("cannot write the kernel key"));
        }
    }
    int linked = ::linkat(dir.get(), temp.c_str(), dir.get(), name.c_str(), 0);
    // Saved before unlinkat, which may overwrite errno.
    int link_errno = errno;
    ::unlinkat(dir.get(), temp.c_str(), 0);
    if (linked != 0 && link_errno != EEXIST)
        return std::unexpected(refuse("cannot publish the kernel key: " + errno_text(link_errno)));
    // Reads the published file back instead of returning fresh, which is not the stored key when
    // another process won the race, and puts the result through the usual checks.
    return read_secret(dir.get(), name, &open_errno);
}

const Secret* KeyStore::secret() {
    std::lock_guard lock(mutex_);
    if (!loaded_) {
        // Set before the attempt, so a failure is remembered too: later calls return null without
        // touching the disk again, even if the key has since become usable.
        loaded_ = true;
        if (auto s = load_or_create_secret(path_)) secret_ = *s;
    }
    // The pointer stays valid after the lock is released, because secret_ is assigned at most once
    // and lives as long as the store.
    return secret_ ? &*secret_ : nullptr;
}

std::vector<std::uint8_t> seal(const Secret& secret, const SealedParts& parts) {
    // Everything the tag covers. Texts of 3, 5 and 8 bytes with 100 bytes of object code give 64 +
    // 16 + 100 = 180, and a blob of 212 with the tag.
    const std::size_t body = kHeader + parts.symbol.size() + parts.host.size() +
                             parts.context.size() + parts.object.size();
    std::vector<std::uint8_t> out(body + kMac, 0);
    std::copy(kMagic.begin(), kMagic.end(), out.begin());
    put64(out, 8, parts.shape.inputs);
    put64(out, 16, parts.shape.block0);
    put64(out, 24, parts.shape.block1);
    put64(out, 32, parts.shape.block2);
    put32(out, 40, static_cast<std::uint32_t>(parts.symbol.size()));
    put32(out, 44, static_cast<std::uint32_t>(parts.host.size()));
    put32(out, 48, static_cast<std::uint32_t>(parts.context.size()));
    put32(out, 52, 0);
    put64(out, 56, parts.object.size());
    auto at = out.begin() + kHeader;
    at = std::copy(parts.symbol.begin(), parts.symbol.end(), at);
    at = std::copy(parts.host.begin(), parts.host.end(), at);
    at = std::copy(parts.context.begin(), parts.context.end(), at);
    std::copy(parts.object.begin(), parts.object.end(), at);
    auto tag = mac(secret, out.data(), body);
    std::copy(tag.begin(), tag.end(), out.begin() + static_cast<std::ptrdiff_t>(body));
    return out;
}

Result<SealedParts> open(const Secret& secret, std::span<const std::uint8_t> blob) {
    if (blob.size() < kHeader + kMac) return std::unexpected(refuse("object code too short to carry a seal"));
    const std::size_t body = blob.size() - kMac;
    auto expected = mac(secret, blob.data(), body);
    if (CRYPTO_memcmp(expected.data(), blob.data() + body, kMac) != 0)
        return std::unexpected(refuse("object code was not sealed by this user, or was altered"));
    if (!std::equal(kMagic.begin(), kMagic.end(), blob.begin()))
        return std::unexpected(refuse("not a kiv object blob"));

    SealedParts parts;
    parts.shape = {get64(blob, 8), get64(blob, 16), get64(blob, 24), get64(blob, 32)};
    // Held as 64-bit values so that the three 32-bit lengths add without wrapping. The check below
    // bounds the object length and the texts by body first, so a huge length cannot wrap the full
    // sum into a match.
    const std::uint64_t s = get32(blob, 40), h = get32(blob, 44), c = get32(blob, 48);
    const std::uint64_t o = get64(blob, 56);
    // Authentic blobs are well framed, but check anyway instead of trusting lengths.
    if (o > body || s + h + c > body || kHeader + s + h + c + o != body)
        return std::unexpected(refuse("object blob framing does not hold"));
    const auto* base = reinterpret_cast<const char*>(blob.data());
    std::size_t at = kHeader;
    parts.symbol = std::string_view(base + at, s);
    at += s;
    parts.host = std::string_view(base + at, h);
    at += h;
    parts.context = std::string_view(base + at, c);
    at += c;
    parts.object = blob.subspan(at, o);
    return parts;
}

std::optional<std::uint64_t> sealed_size(std::span<const std::uint8_t> header) {
    static_assert(kSealedHeader == kHeader);
    if (header.size() < kHeader || !std::equal(kMagic.begin(), kMagic.end(), header.begin())) return std::nullopt;
    const std::uint64_t texts = std::uint64_t{get32(header, 40)} + get32(header, 44) + get32(header, 48);
    const std::uint64_t object = get64(header, 56);
    const std::uint64_t fixed = kHeader + kMac + texts;
    // The object length has not been authenticated here and may be as large as 2^64 - 1, so a
    // total that would wrap round to a small size is rejected.
    if (object > ~std::uint64_t{0} - fixed) return std::nullopt;
    return fixed + object;
}

std::string sha256_hex(std::string_view text) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    ::SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    std::string hex;
    // High half first, so 0xAF becomes af and the whole digest 64 characters.
    for (auto b : digest) {
        hex += "0123456789abcdef"[b >> 4];
        hex += "0123456789abcdef"[b & 15];
    }
    return hex;
}

}  // namespace kiv::jit::detail
