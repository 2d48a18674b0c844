// Opening an object with the default application: the object is downloaded into a folder of its
// own under cache_dir/opened and the copy handed to the shell's opener.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "aws/client.hpp"
#include "core/error.hpp"

namespace ostrel::commands {

using core::Result;
using core::Status;

class CommandTable;

inline constexpr std::uint64_t MAX_OPEN_BYTES = 2'147'483'648;

inline constexpr std::array<std::string_view, 60> BLOCKED_OPEN_EXTENSIONS = {
    "app",  "applescript", "bat",      "bin",      "cmd",     "com",  "command", "cpl", "csh",  "dll",
    "dmg",  "elf",         "exe",      "gadget",   "hta",     "inf",  "ins",     "isp", "jar",  "js",
    "jse",  "ksh",         "lnk",      "msc",      "msi",     "msp",  "pif",     "pkg", "ps1",  "ps2",
    "psc1", "reg",         "run",      "scf",      "scpt",    "scr",  "sh",      "shb", "so",   "terminal",
    "url",  "vb",          "vbe",      "vbs",      "workflow", "ws",  "wsc",     "wsf", "wsh",  "zsh",
    "py",   "pl",          "rb",       "php",      "desktop", "appimage", "deb", "rpm", "dylib", "xpi"};

inline constexpr std::string_view kOpenSafetyMessage =
    "For safety, Ostrel does not open executable or script files directly. Download it instead.";

// True when the name (ASCII lower-cased here) has no "." or its extension is blocked.
bool open_refused_by_name(std::string_view name);
// True when the name has a "." and the text after the last one is a blocked extension.
bool has_blocked_extension(std::string_view name);

using PathOpener = std::function<Status(const std::string& absolute_path)>;

// Checks, downloads into cache_dir/opened/<32 hex>/<sanitized name>, syncs and opens the copy.
// Answers the path of the copy.
Result<std::filesystem::path> open_object_with(const aws::S3Handle& handle, const std::filesystem::path& cache_dir,
                                               const std::string& bucket, const std::string& key,
                                               const PathOpener& opener);

void register_open_commands(CommandTable& table);

}  // namespace ostrel::commands
