/*
 * Keeps sealed blobs as files in one private directory, held open as a descriptor that every later
 * file operation is relative to. Reading checks the file and its declared size before returning
 * the bytes, and writing goes through a temporary file and a rename. Neither reports why it
 * failed: a reader sees a miss and a writer returns nothing.
 */
#include "object_cache.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "auth.hpp"
#include "io/private_dir.hpp"

namespace kiv::jit::detail {

namespace {

// Far above any real kernel.
constexpr std::uint64_t kMostBytes = std::uint64_t{1} << 30;

}  // namespace

std::optional<ObjectCache> ObjectCache::open(const std::string& dir, bool create) {
    // A NUL would cut the path short, to some other directory.
    if (dir.empty() || dir.find('\0') != std::string::npos) return std::nullopt;
    int open_errno = 0;
    auto fd = io::open_private_dir(dir, open_errno);
    // Directories are made only when the path does not exist; one refused for another reason is
    // left alone.
    if (!fd && open_errno == ENOENT && create && io::make_private_dirs(dir)) fd = io::open_private_dir(dir, open_errno);
    if (!fd) return std::nullopt;
    return ObjectCache(std::move(*fd));
}

std::optional<std::vector<std::uint8_t>> ObjectCache::read(const std::string& name) const {
    // Without waiting: a FIFO, a device or a socket is refused like a missing file.
    io::Fd fd(::openat(dir_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    // Asked of the open descriptor, not the name, so the answers hold for the very file that is
    // read below.
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() ||
        st.st_size < static_cast<off_t>(kSealedHeader))
        return std::nullopt;
    std::vector<std::uint8_t> data(kSealedHeader);
    if (!io::read_exactly(fd.get(), data.data(), data.size())) return std::nullopt;
    const auto size = sealed_size(data);
    // Checked before the buffer grows. As the size equals st_size, which is at least
    // kSealedHeader, the subtraction below cannot wrap.
    if (!size || *size != static_cast<std::uint64_t>(st.st_size) || *size > kMostBytes) return std::nullopt;
    data.resize(static_cast<std::size_t>(*size));
    if (!io::read_exactly(fd.get(), data.data() + kSealedHeader, data.size() - kSealedHeader)) return std::nullopt;
    return data;
}

void ObjectCache::write(const std::string& name, std::span<const std::uint8_t> blob) const {
    std::string temp(1, '.');  // hidden
    temp += io::temporary_name(name);
    io::Fd fd(::openat(dir_.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return;
    const bool written = io::write_all(fd.get(), blob.data(), blob.size());
    // close() comes first in the condition so that it runs on every path, and its failure too
    // prevents the rename.
    if (!fd.close() || !written || ::renameat(dir_.get(), temp.c_str(), dir_.get(), name.c_str()) != 0)
        ::unlinkat(dir_.get(), temp.c_str(), 0);
}

}  // namespace kiv::jit::detail
