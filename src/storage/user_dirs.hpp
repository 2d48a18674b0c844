// The user's XDG user-directories file (user-dirs.dirs in the XDG configuration home).
#pragma once

#include <filesystem>
#include <optional>

namespace ostrel::storage {

// The file is a few lines of NAME="value"; anything past this is not one.
inline constexpr std::size_t kUserDirsMaxBytes = 64 * 1024;

// The Downloads folder the file names (its last valid XDG_DOWNLOAD_DIR line: "$HOME/..." or an
// absolute path, backslash escapes inside the quotes); none when it names none. The file is read
// through read_regular_file: a FIFO, a device or a file over kUserDirsMaxBytes names none, and
// nothing waits on it. The folder is neither created nor tested.
std::optional<std::filesystem::path> xdg_download_dir();

}  // namespace ostrel::storage
