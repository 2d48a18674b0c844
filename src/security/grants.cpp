/*
 * Records which local paths the user has opened up and answers whether a requested path falls
 * under one of them. Grants and requests both go through resolve_local_path, so links and ".." are
 * gone before anything is compared. Uploads and downloads use separate sets, and a grant in one
 * admits nothing in the other.
 */
#include "security/grants.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/base/utf8.hpp"

namespace ostrel::security {

using core::AppError;
using core::ErrorCode;
using core::fail;
using core::new_app_error;
using core::Result;

namespace {

namespace fs = std::filesystem;

// Compares whole components, not characters: a grant of /data/a admits /data/a and /data/a/x but
// not /data/ab.
bool admitted_by(const fs::path& resolved, const fs::path& granted) {
  auto r = resolved.begin();
  for (auto g = granted.begin(); g != granted.end(); ++g, ++r) {
    if (r == resolved.end() || *r != *g) return false;
  }
  return true;
}

Result<fs::path> check_in(std::mutex& m, const std::set<fs::path>& set, const fs::path& path) {
  auto resolved = TRY(resolve_local_path(path));
  {
    std::lock_guard lock(m);
    for (const auto& g : set)
      if (admitted_by(resolved, g)) return resolved;
  }
  // Names the path as it was asked for, not the resolved one, so a link's target is not shown.
  return fail(path_not_permitted_error(path));
}

}  // namespace

AppError path_not_permitted_error(const fs::path& path) {
  return new_app_error(
      ErrorCode::PathNotPermitted,
      fmt::format("Ostrel was not given access to \"{}\". Choose it with the file picker or drag it onto the window.",
                  path_text(path)));
}

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

Result<fs::path> resolve_local_path(const fs::path& path) {
  std::error_code ec;
  fs::path resolved;
  // A path with an embedded NUL is refused up front, since system calls would read it only up to
  // that byte.
  if (path.native().find('\0') == std::string::npos && !path.empty()) resolved = fs::canonical(path, ec);
  else ec = std::make_error_code(std::errc::invalid_argument);
  if (ec) {
    return fail(new_app_error(ErrorCode::NotFound,
                              fmt::format("The local path \"{}\" does not exist.", path_text(path))));
  }
  return resolved;
}

Result<fs::path> PathGrants::grant_path(const fs::path& path) {
  auto resolved = TRY(resolve_local_path(path));
  std::lock_guard lock(m_);
  picked_.insert(resolved);
  return resolved;
}

Result<std::vector<std::string>> PathGrants::grant_paths(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(path_text(TRY(grant_path(p))));
  return out;
}

Result<fs::path> PathGrants::grant_download_folder(const fs::path& path) {
  auto resolved = TRY(resolve_local_path(path));
  struct stat st;
  // Tested on the resolved path before the lock is taken; a failing stat counts as "not a folder".
  if (::stat(resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(new_app_error(ErrorCode::InvalidInput, "The download destination must be a folder."));
  std::lock_guard lock(m_);
  download_roots_.insert(resolved);
  return resolved;
}

Result<fs::path> PathGrants::check_upload_path(const fs::path& path) const { return check_in(m_, picked_, path); }

// Resolving needs an existing path, so a file still to be created answers NotFound; check its
// folder instead.
Result<fs::path> PathGrants::check_download_path(const fs::path& path) const {
  return check_in(m_, download_roots_, path);
}

}  // namespace ostrel::security
