// PathGrants: the local paths the user granted in this process (pickers, drops, download
// folders). Commands check every local path from the page here and go on with the resolved
// path a check answers. Grants live in memory and are never withdrawn.
//
// Thread-safe: one mutex, held for one insert or one scan; paths are resolved before it.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace ostrel::security {

using core::AppError;
using core::Result;

class PathGrants {
 public:
  PathGrants() = default;

  // Resolves and adds to the upload sources (files or folders); answers the resolved path.
  Result<std::filesystem::path> grant_path(const std::filesystem::path& path);
  // grant_path for each in order; the resolved paths as text, or the first failure (earlier
  // paths stay granted, later ones are not looked at).
  Result<std::vector<std::string>> grant_paths(const std::vector<std::filesystem::path>& paths);
  // Resolves, requires a folder, adds to the download roots.
  Result<std::filesystem::path> grant_download_folder(const std::filesystem::path& path);

  // The resolved path when it equals or lies below a granted upload source / download root.
  Result<std::filesystem::path> check_upload_path(const std::filesystem::path& path) const;
  Result<std::filesystem::path> check_download_path(const std::filesystem::path& path) const;

 private:
  mutable std::mutex m_;
  std::set<std::filesystem::path> picked_;
  std::set<std::filesystem::path> download_roots_;
};

// The canonical absolute form (links followed, must exist), or not_found.
Result<std::filesystem::path> resolve_local_path(const std::filesystem::path& path);

// path_not_permitted for a path no grant admits (the answer of the checks above).
AppError path_not_permitted_error(const std::filesystem::path& path);

// Path as text for answers and messages (invalid UTF-8 replaced).
std::string path_text(const std::filesystem::path& path);

}  // namespace ostrel::security
