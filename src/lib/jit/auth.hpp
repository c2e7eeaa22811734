#pragma once
// Object code is only ever linked when this user's own process produced it: every
// retained kernel is sealed with an HMAC-SHA256 under a per-user secret, and
// adoption opens the seal before anything else is looked at.
#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/lib/jit.hpp"

namespace kiv::jit::detail {

using Secret = std::array<std::uint8_t, 32>;

// ~/.config/kiv/kernel.key of the user running the process (from the password
// database, so no environment variable can redirect it).
std::filesystem::path default_key_path();

// The secret in `path`, created (32 random bytes, mode 0600, published with an
// exclusive link) when the file does not exist. A file that is not a regular
// file owned by this user, or that others may read or write, is refused, and
// so is a directory that is not this user's or that others may write to.
// Nothing here blocks on what is at the path (a FIFO is refused, not read).
Result<Secret> load_or_create_secret(const std::filesystem::path& path);

// Loads the secret on first use and remembers the outcome.
class KeyStore {
public:
    explicit KeyStore(std::filesystem::path path) : path_(std::move(path)) {}
    // Null when the key is unusable; then nothing is sealed and nothing opened.
    const Secret* secret();

    // Around fork(): a child never inherits a load half done, which it would
    // wait for for ever.
    void before_fork() noexcept { mutex_.lock(); }
    void after_fork() noexcept { mutex_.unlock(); }

private:
    std::filesystem::path path_;
    std::mutex mutex_;
    bool loaded_ = false;
    std::optional<Secret> secret_;
};

// What a sealed blob carries besides the object code.
struct SealedParts {
    KernelShape shape;
    std::string_view symbol;
    std::string_view host;     // host identity the code was compiled for
    std::string_view context;  // what was compiled and how (the cache key)
    std::span<const std::uint8_t> object;
};

// Layout, integers little-endian:
//   0  8  magic "KIVOBJ1\0"
//   8 32  shape: inputs, block0, block1, block2 (u64 each)
//  40  4  symbol length S      44  4  host length H
//  48  4  context length C     52  4  reserved, 0
//  56  8  object length O
//  64     symbol, host, context, object bytes in that order
//  end-32 HMAC-SHA256 under the secret over every byte before it
std::vector<std::uint8_t> seal(const Secret& secret, const SealedParts& parts);

// Checks the MAC (constant time) first, then the framing. The views point into `blob`.
Result<SealedParts> open(const Secret& secret, std::span<const std::uint8_t> blob);

// The first bytes of a sealed blob, which tell its whole size.
inline constexpr std::size_t kSealedHeader = 64;

// The size of the sealed blob that begins with `header` (kSealedHeader bytes)
// as its framing declares it, so that no more is ever read; nullopt for what
// does not begin as a sealed blob. Says nothing about the seal itself.
std::optional<std::uint64_t> sealed_size(std::span<const std::uint8_t> header);

// Hex SHA-256 of `text`, for cache file names.
std::string sha256_hex(std::string_view text);

}  // namespace kiv::jit::detail
