#pragma once
// The on-disk object cache of Options::cache_dir, shared by this user's
// processes: one sealed object (auth.hpp) per program, host and settings.
// Only a directory of this user that no one else may write to is used
// (io/private_dir.hpp): one that another user made in a shared folder such as
// /tmp would let them read, replace or remove what is cached, so there
// compiling goes on uncached. Files are read and written through the directory
// opened and checked once, never block on what is at a name, and are read no
// further than the sealed framing they begin with declares.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "io/fd.hpp"

namespace kiv::jit::detail {

class ObjectCache {
public:
    // The cache in `dir`; when it is missing and `create`, made owner-only.
    // Nothing when it does not exist or may not be used.
    static std::optional<ObjectCache> open(const std::string& dir, bool create);

    // The sealed blob in the file `name`: a regular file of this user whose
    // size is what its framing declares; nothing otherwise.
    std::optional<std::vector<std::uint8_t>> read(const std::string& name) const;

    // Replaces the file `name` by `blob` at once (a temporary file, then a
    // rename); a failure leaves the cache as it was, silently.
    void write(const std::string& name, std::span<const std::uint8_t> blob) const;

private:
    explicit ObjectCache(io::Fd dir) : dir_(std::move(dir)) {}
    io::Fd dir_;
};

}  // namespace kiv::jit::detail
