/*
 * Turns selected local files and folders into a flat list of upload jobs plus counters of what was
 * taken and what was passed over. Each selected path is examined without following links; a file
 * gives one request, and a folder is walked recursively by a helper that appends to the same
 * result. Keys are the destination prefix, the selected item's own name and the path below it. A
 * folder that contributes nothing gets a marker request, so it still exists at the destination.
 * The first error ends the whole scan, and the request limit is tested as the list grows.
 */
#include "transfers/scan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "model/keys.hpp"
#include "platform/base/utf8.hpp"
#include "security/grants.hpp"

namespace ostrel::transfers {

using model::key_name;
using model::prefix_folder_form;

using core::new_app_error;
using core::AppError;
using core::ErrorCode;
using core::fail;
using core::file_system_error;
using core::Result;
using core::Status;

using security::path_text;

namespace fs = std::filesystem;

namespace {

// Matched exactly, including case: "Thumbs.db" is passed over but "thumbs.db" is uploaded.
constexpr std::array<std::string_view, 4> kSystemFileNames = {".DS_Store", ".localized", "Thumbs.db", "desktop.ini"};

AppError scan_cap_error() {
  return new_app_error(ErrorCode::InvalidInput, "That selection has more than " +
                                                          std::to_string(kMaxUploadRequests) +
                                                          " files. Upload it in smaller parts.");
}

AppError walk_escaped() { return new_app_error(ErrorCode::Internal, "walk escaped its root"); }

// lstat of the path: no final symbolic link is followed.
Result<struct stat> scan_lstat(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    // errno is captured first, before building the message can overwrite it.
    const std::error_code ec(errno, std::generic_category());
    return fail(file_system_error(ec, path_text(p) + ": " + ec.message()));
  }
  return st;
}

bool is_system_file_name(const std::string& name) {
  return utf8_valid(name) &&
         std::find(kSystemFileNames.begin(), kSystemFileNames.end(), name) != kSystemFileNames.end();
}

// The entry's path with the root's removed from its front; none when it does not lie below it.
std::optional<fs::path> below_root(const fs::path& root, const fs::path& p) {
  // Compares whole path components, not characters, so "/a/bc" is not taken to lie below "/a/b".
  // For root "/a/trip" and path "/a/trip/day1/x.jpg" the result is "day1/x.jpg"; for the root
  // itself it is an empty path, which the marker code relies on.
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return std::nullopt;
  }
  fs::path rel;
  for (; q != p.end(); ++q) rel /= *q;
  return rel;
}

// Holds references only, so what it is built from must outlive the walk. `key_base` already ends
// in "/", and `out` is shared by every level of the recursion.
struct UploadWalk {
  const fs::path& root;
  const std::string& bucket;
  const std::string& key_base;
  RemoteConflictAction conflict;
  bool ignore_system_files;
  UploadScan& out;

  // Walks one folder's entries in bytewise name order, depth-first. A folder holding no file and
  // no subfolder (skipped links and system files do not count) gives a folder marker.
  Status walk(const fs::path& folder) {
    // The names are collected in a scope of their own so that the folder is closed before any
    // subfolder is entered. Deep trees therefore do not hold one open directory per level.
    std::vector<std::string> names;
    {
      std::error_code ec;
      fs::directory_iterator it(folder, ec);
      if (ec) return fail(file_system_error(ec, path_text(folder) + ": " + ec.message()));
      for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        names.push_back(it->path().filename().native());
      }
      // A failed increment turns the iterator into the end iterator, so the loop just stops.
      // Without this check a partly read folder would pass for a complete one.
      if (ec) return fail(file_system_error(ec, path_text(folder) + ": " + ec.message()));
    }
    // Directory order is unspecified; sorting makes the request order repeatable. "B.txt" comes
    // before "a.txt", since uppercase ASCII letters have lower byte values.
    std::stable_sort(names.begin(), names.end());  // bytewise
    ++out.stats.folders;
    bool yielded = false;
    for (const std::string& name : names) {
      const fs::path entry = folder / name;
      struct stat st = TRY(scan_lstat(entry));
      // Links are tested before names, so a link called ".DS_Store" counts as a skipped link.
      // Neither kind of skip sets `yielded`.
      if (S_ISLNK(st.st_mode)) {
        ++out.stats.skipped_links;
        continue;
      }
      if (ignore_system_files && is_system_file_name(name)) {
        ++out.stats.skipped_system_files;
        continue;
      }
      auto rel = below_root(root, entry);
      if (!rel) return fail(walk_escaped());
      if (S_ISREG(st.st_mode)) {
        // With key_base "docs/trip/" and "day1/x.jpg" below the root, the key is
        // "docs/trip/day1/x.jpg". A name that is not valid UTF-8 cannot form a key and ends the
        // scan here.
        std::string key = key_base + TRY(relative_key(*rel));  // an invalid key fails its own job
        const auto size = static_cast<std::uint64_t>(st.st_size);
        ++out.stats.files;
        out.stats.bytes += size;
        out.requests.push_back(upload_job_request(entry, bucket, std::move(key), name, size, conflict));
        yielded = true;
      } else if (S_ISDIR(st.st_mode)) {
        // A walk that succeeds adds at least one request, if only its own marker, so the parent
        // needs none.
        TRY_VOID(walk(entry));
        yielded = true;
      }
      // Tested after each entry, which also catches a marker added by a nested walk. Exactly
      // 200,000 requests pass; one more fails.
      if (out.requests.size() > kMaxUploadRequests) return fail(scan_cap_error());
    }
    if (!yielded) {
      auto rel = below_root(root, folder);
      if (!rel) return fail(walk_escaped());
      std::string key = key_base;
      // For the selected folder itself `rel` is empty and key_base is the marker key as it stands.
      // An empty subfolder "day2" gives "docs/trip/day2/".
      if (!rel->empty()) key += TRY(relative_key(*rel)) + "/";
      JobRequest r;
      r.name = std::string(key_name(key));
      r.key = key;
      r.bucket = bucket;
      r.destination = key;
      r.source = folder;
      r.spec = CreateFolderSpec{bucket, key};
      r.size = 0;
      r.kind = TransferKind::Upload;
      out.requests.push_back(std::move(r));
    }
    return {};
  }
};

}  // namespace

}  // namespace ostrel::transfers

namespace ostrel {

using transfers::UploadStats;

Json JsonCodec<UploadStats>::write(const UploadStats& v) {
  Json o = Json::object();
  o["files"] = v.files;
  o["folders"] = v.folders;
  o["bytes"] = v.bytes;
  o["skippedLinks"] = v.skipped_links;
  o["skippedSystemFiles"] = v.skipped_system_files;
  return o;
}

}  // namespace ostrel

namespace ostrel::transfers {

// Accepts only plain names: "a/./b" gives "a/b", while "..", a root or an empty part (from a
// trailing slash) is refused, so a key cannot climb out of its folder. An empty path gives an
// empty key.
Result<std::string> relative_key(const fs::path& relative) {
  std::string key;
  for (const fs::path& part : relative) {
    const std::string& s = part.native();
    if (s == ".") continue;
    if (s.empty() || s == ".." || part.has_root_directory() || part.has_root_name()) {
      return fail(new_app_error(ErrorCode::InvalidInput, "Unexpected path component while uploading."));
    }
    if (!utf8_valid(s)) {
      return fail(new_app_error(ErrorCode::InvalidInput,
                                      "\"" + utf8_lossy(s) + "\" is not valid UTF-8 and cannot be used as an S3 key."));
    }
    if (!key.empty()) key += '/';
    key += s;
  }
  return key;
}

JobRequest upload_job_request(const fs::path& path, const std::string& bucket, std::string key, std::string name,
                              std::uint64_t size, RemoteConflictAction conflict) {
  JobRequest r;
  r.name = std::move(name);
  r.key = key;
  r.bucket = bucket;
  r.destination = key;
  r.source = path;
  // The key is moved only here, after `key` and `destination` have taken their copies.
  r.spec = UploadSpec{path, bucket, std::move(key), conflict};
  r.size = size;
  r.kind = TransferKind::Upload;
  return r;
}

Result<UploadScan> scan_upload_selection(const std::vector<fs::path>& paths, const std::string& bucket,
                                         std::string_view prefix, RemoteConflictAction conflict,
                                         bool ignore_system_files) {
  const std::string base = prefix_folder_form(prefix);
  UploadScan out;
  for (const fs::path& path : paths) {
    struct stat st = TRY(scan_lstat(path));
    const std::string name = path.filename().native();
    if (name.empty() || name == "." || name == ".." || !utf8_valid(name)) {
      return fail(new_app_error(ErrorCode::InvalidInput,
                                      "\"" + path_text(path) + "\" has a name that is not valid UTF-8."));
    }
    if (S_ISDIR(st.st_mode)) {
      // The folder's own name becomes part of the keys: "trip" uploaded into "docs/" puts its
      // files under "docs/trip/".
      const std::string key_base = base + name + "/";
      UploadWalk walk{path, bucket, key_base, conflict, ignore_system_files, out};
      TRY_VOID(walk.walk(path));
    } else if (S_ISREG(st.st_mode)) {
      std::string key = base + name;  // an invalid key fails its own job
      const auto size = static_cast<std::uint64_t>(st.st_size);
      ++out.stats.files;
      out.stats.bytes += size;
      out.requests.push_back(upload_job_request(path, bucket, std::move(key), name, size, conflict));
    } else {
      // Since lstat does not follow links, a selected path that is still a link ends up here, and
      // so does a socket, pipe or device; all share this counter.
      ++out.stats.skipped_links;
    }
    if (out.requests.size() > kMaxUploadRequests) return fail(scan_cap_error());
  }
  return out;
}

}  // namespace ostrel::transfers
