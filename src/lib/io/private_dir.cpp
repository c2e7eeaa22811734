/*
 * Makes and checks directories that no one else may write to, judging the opened descriptor and
 * not the path, and supplies random bytes and temporary names for the files put in them.
 */
#include "io/private_dir.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv::io {

bool make_private_dirs(const std::filesystem::path& dir) {
    std::filesystem::path built;
    for (const auto& part : dir) {
        built /= part;
        // For /a/b this tries /, then /a, then /a/b. EEXIST counts as success whatever is there,
        // so the caller still has to open and check the result.
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

std::expected<Fd, std::string> open_private_dir(const std::filesystem::path& dir, int& open_errno) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    open_errno = fd.get() < 0 ? errno : 0;
    if (fd.get() < 0) return std::unexpected(dir.string() + ": " + std::strerror(open_errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected("cannot stat it");
    if (st.st_uid != ::getuid()) return std::unexpected("is owned by another user");
    // Mode 0755 gives 0 here and passes, while 0775 leaves 020 and is refused.
    if ((st.st_mode & 022) != 0) return std::unexpected("is writable by others");
    return fd;
}

bool fill_random(void* data, std::size_t size) {
    auto* at = static_cast<std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t r = ::getrandom(at, size, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        at += r;
        size -= static_cast<std::size_t>(r);
    }
    return true;
}

std::string temporary_name(const std::string& name) {
    // Without the kernel's random bytes the pid and O_EXCL still keep writers apart.
    std::array<std::uint8_t, 8> tag{};
    (void)fill_random(tag.data(), tag.size());
    std::string temp = name + ".tmp." + std::to_string(::getpid()) + ".";
    // Only the low four bits of each byte are used, so eight bytes give eight hex digits.
    for (auto b : tag) temp += "0123456789abcdef"[b & 15];
    return temp;
}

}  // namespace kiv::io
