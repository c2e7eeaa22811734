#pragma once
// Directories only this user may change, for what the library keeps on disk
// (the kernel key, the object cache): as ssh treats its keys, a directory is
// used only when it belongs to this user and no one else may write to it, and
// everything in it is then reached through the directory opened once and
// checked, so a path swapped meanwhile leads nowhere else.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "io/fd.hpp"

namespace kiv::io {

// Creates each missing directory of `dir` owner-only.
bool make_private_dirs(const std::filesystem::path& dir);

// `dir`, opened (symbolic links followed, as ssh does) and checked. Otherwise
// why not, with the error of opening it in `open_errno` (0 when it opened;
// ENOENT when it does not exist).
std::expected<Fd, std::string> open_private_dir(const std::filesystem::path& dir, int& open_errno);

// Random bytes from the kernel; false when it has none to give.
bool fill_random(void* data, std::size_t size);

// A fresh name for a temporary file beside `name`: "NAME.tmp.PID.RANDOM".
// Create it with O_EXCL, which settles the rare collision.
std::string temporary_name(const std::string& name);

}  // namespace kiv::io
