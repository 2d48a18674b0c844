// The upload selection scan: the selected local files and folders of one upload become the
// JobRequest list the manager queues, in selection order and, inside a folder, depth-first in
// bytewise name order with a folder marker for each folder that yields nothing else.
//
// Blocking (file metadata and folder listings only; files are not opened); run on the blocking
// pool. Cannot be cancelled. Any failure drops everything scanned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "transfers/job.hpp"

namespace ostrel::transfers {

using core::Result;

inline constexpr std::size_t kMaxUploadRequests = 200000;

struct UploadStats {
  std::uint64_t files = 0;
  std::uint64_t folders = 0;
  std::uint64_t bytes = 0;
  std::uint64_t skipped_links = 0;
  std::uint64_t skipped_system_files = 0;
  bool operator==(const UploadStats&) const = default;
};

}  // namespace ostrel::transfers

namespace ostrel {

template <>
struct JsonCodec<transfers::UploadStats> {
  static Json write(const transfers::UploadStats& v);
};
template <>
struct JsonShape<transfers::UploadStats> {
  static Json shape() {
    return shape::record("UploadStats", {{"files", "integer"},
                                         {"folders", "integer"},
                                         {"bytes", "integer"},
                                         {"skippedLinks", "integer"},
                                         {"skippedSystemFiles", "integer"}});
  }
};

}  // namespace ostrel

namespace ostrel::transfers {

struct UploadScan {
  std::vector<JobRequest> requests;
  UploadStats stats;
};

// `paths` are resolved (absolute, links followed); `prefix` is the destination folder ("" for the
// bucket's top, "/" appended when missing). System files (.DS_Store, .localized, Thumbs.db,
// desktop.ini) are passed over inside selected folders when `ignore_system_files` is set;
// symbolic links inside folders are never followed. More than 200,000 requests fail the scan. A
// file whose key S3 would refuse (longer than 1,024 bytes) is planned all the same: its job fails
// on its own, naming the file, and the rest go up.
Result<UploadScan> scan_upload_selection(const std::vector<std::filesystem::path>& paths, const std::string& bucket,
                                         std::string_view prefix, RemoteConflictAction conflict,
                                         bool ignore_system_files);

// The "/"-joined key of a path relative to a selected folder's root ("." components dropped).
Result<std::string> relative_key(const std::filesystem::path& relative);

// The JobRequest of one file.
JobRequest upload_job_request(const std::filesystem::path& path, const std::string& bucket, std::string key,
                              std::string name, std::uint64_t size, RemoteConflictAction conflict);

}  // namespace ostrel::transfers
