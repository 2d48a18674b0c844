// File-system helpers of the storage layer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "core/error.hpp"

namespace ostrel::storage {

using core::Status;

// Writes the whole file through a temporary file beside it (".NAME.<32 hex>.tmp"), fsync and
// rename: the target keeps its old content or gets all of the new one. The file is the owner's
// alone (0600, whatever the umask and the mode of a file it replaces): exports hold connection
// details and sealed keys. On failure the temporary file is removed and the error
// (file_system_error) answered.
Status write_file_atomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// Creates the folder (its parents as usual, the folder itself 0700) and makes an existing one the
// owner's alone (0700). Failures: file_system_error "{reason} [{dir}]".
Status create_private_folder(const std::filesystem::path& dir);

// Makes the file the owner's alone (0600): created empty with that mode when missing (when
// `create`), narrowed when found wider. A missing file without `create` is no failure; anything
// but a regular file is refused.
Status make_private_file(const std::filesystem::path& file, bool create);

// A free name beside path: path itself when nothing is there, else "stem (n)ext" for the first
// free n in 1..9999 (".tar.gz", ".tar.bz2", ".tar.xz" and ".tar.zst" stay whole), else
// "stem (<32 hex>)ext" unchecked. Only looks: the caller creates the file later.
std::filesystem::path next_free_path(const std::filesystem::path& path);
// The same for a plain file name inside the open folder `dir_fd`.
std::string next_free_name_at(int dir_fd, const std::string& name);

}  // namespace ostrel::storage
