// The values one transfer job is made of: its kind and status, what the worker executes
// (JobSpec), what a command or planner hands to the manager (JobRequest), the live progress
// counters shared with the data movers (JobProgress) and the result of a successful attempt
// (JobOutcome).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace ostrel::transfers {

// Declaration order is the wire order; names are written in lower case.
enum class TransferKind : std::uint8_t { Upload, Download, Copy, Move, Delete };

// Declaration order ranks the statuses: below Completed is queued, running or retrying.
enum class TransferStatus : std::uint8_t { Queued, Running, Retrying, Completed, Failed, Cancelled, Skipped };

// What a job does when its destination object exists.
enum class RemoteConflictAction : std::uint8_t { Overwrite, Skip };
// What a download does when its local target exists.
enum class LocalConflictAction : std::uint8_t { Rename, Overwrite, Skip };
enum class CopyMode : std::uint8_t { Copy, Move };

std::string_view to_string(TransferKind v) noexcept;
std::string_view to_string(TransferStatus v) noexcept;
std::string_view to_string(RemoteConflictAction v) noexcept;
std::string_view to_string(LocalConflictAction v) noexcept;
std::string_view to_string(CopyMode v) noexcept;

inline bool is_active(TransferStatus s) noexcept {
  return s == TransferStatus::Running || s == TransferStatus::Retrying;
}
inline bool is_finished(TransferStatus s) noexcept { return s >= TransferStatus::Completed; }

}  // namespace ostrel::transfers

namespace ostrel {

// Exact lower-case names; anything else is refused.
template <>
struct JsonCodec<transfers::TransferKind> {
  static std::expected<transfers::TransferKind, std::string> read(const Json& v);
  static Json write(transfers::TransferKind v) { return Json(std::string(to_string(v))); }
};
template <>
struct JsonCodec<transfers::TransferStatus> {
  static std::expected<transfers::TransferStatus, std::string> read(const Json& v);
  static Json write(transfers::TransferStatus v) { return Json(std::string(to_string(v))); }
};
template <>
struct JsonCodec<transfers::RemoteConflictAction> {
  static std::expected<transfers::RemoteConflictAction, std::string> read(const Json& v);
  static Json write(transfers::RemoteConflictAction v) { return Json(std::string(to_string(v))); }
};
template <>
struct JsonCodec<transfers::LocalConflictAction> {
  static std::expected<transfers::LocalConflictAction, std::string> read(const Json& v);
  static Json write(transfers::LocalConflictAction v) { return Json(std::string(to_string(v))); }
};
template <>
struct JsonCodec<transfers::CopyMode> {
  static std::expected<transfers::CopyMode, std::string> read(const Json& v);
  static Json write(transfers::CopyMode v) { return Json(std::string(to_string(v))); }
};
template <>
struct JsonShape<transfers::TransferKind> {
  static Json shape();
};
template <>
struct JsonShape<transfers::TransferStatus> {
  static Json shape();
};
template <>
struct JsonShape<transfers::RemoteConflictAction> {
  static Json shape();
};
template <>
struct JsonShape<transfers::LocalConflictAction> {
  static Json shape();
};
template <>
struct JsonShape<transfers::CopyMode> {
  static Json shape();
};

}  // namespace ostrel

namespace ostrel::transfers {

// One local file to one object key.
struct UploadSpec {
  std::filesystem::path path;
  std::string bucket;
  std::string key;
  RemoteConflictAction conflict = RemoteConflictAction::Overwrite;
  bool operator==(const UploadSpec&) const = default;
};
// The empty folder-marker object of an empty local folder (key ends in "/").
struct CreateFolderSpec {
  std::string bucket;
  std::string key;
  bool operator==(const CreateFolderSpec&) const = default;
};
// One object to one local target file; size is the object's size as listed (0: not known).
struct DownloadSpec {
  std::string bucket;
  std::string key;
  std::filesystem::path path;
  LocalConflictAction conflict = LocalConflictAction::Rename;
  std::uint64_t size = 0;
  bool operator==(const DownloadSpec&) const = default;
};
// A server-side copy; with `move` the source is deleted afterwards.
struct CopySpec {
  std::string src_bucket;
  std::string src_key;
  std::string dst_bucket;
  std::string dst_key;
  RemoteConflictAction conflict = RemoteConflictAction::Overwrite;
  bool move = false;
  bool operator==(const CopySpec&) const = default;
};
// Deletes the keys and everything below the folder prefixes.
struct DeleteSpec {
  std::string bucket;
  std::vector<std::string> keys;
  std::vector<std::string> prefixes;
  bool operator==(const DeleteSpec&) const = default;
};

using JobSpec = std::variant<UploadSpec, CreateFolderSpec, DownloadSpec, CopySpec, DeleteSpec>;

// The bucket an attempt takes its client for: the source bucket of a copy or move, else the
// job's bucket.
const std::string& client_bucket(const JobSpec& spec) noexcept;

// One job for TransferManager::enqueue_jobs. name, key, bucket and destination are the texts the
// view shows; source is the local path read from (uploads and folder markers); size the expected
// bytes (0 when not known).
struct JobRequest {
  std::string name;
  std::string key;
  std::string bucket;
  std::string destination;
  std::optional<std::filesystem::path> source;
  JobSpec spec;
  std::uint64_t size = 0;
  TransferKind kind = TransferKind::Upload;
};

// Multipart uploads a job opened on the service whose abort did not get through (the service could
// not be reached): the job's next attempt, a retry of it, or its end aborts them. Guarded by its
// own lock; kept across attempts and retries.
class OpenUploads {
 public:
  struct Upload {
    std::string bucket;
    std::string key;
    std::string upload_id;
  };
  void add(Upload u) {
    std::lock_guard lock(m_);
    uploads_.push_back(std::move(u));
  }
  std::vector<Upload> take() {
    std::lock_guard lock(m_);
    return std::exchange(uploads_, {});
  }
  bool empty() const {
    std::lock_guard lock(m_);
    return uploads_.empty();
  }

 private:
  mutable std::mutex m_;
  std::vector<Upload> uploads_;
};

// Live counters of one job, shared (by shared_ptr) by the manager, the worker and the data
// movers, and written without any lock. bytes_done may dip below 0 for a moment while a request
// body is rebuilt; readers take a negative value as 0. bytes_total starts as the request's size
// and the executor may replace it once it knows the real size (0 = unknown). unconfirmed is set
// while bytes_done counts bytes handed to the transport of which the service has confirmed none
// yet (a multipart upload before its first part's answer): the first speed reading waits for it.
struct JobProgress {
  std::atomic<std::int64_t> bytes_done{0};
  std::atomic<std::uint64_t> bytes_total{0};
  std::atomic<std::uint64_t> items_done{0};
  std::atomic<std::uint64_t> items_total{0};
  std::atomic<bool> multipart{false};
  std::atomic<bool> unconfirmed{false};
  OpenUploads open_uploads;  // not touched by restart()

  // bytes_done read as 0 when negative.
  std::uint64_t done() const noexcept {
    const auto v = bytes_done.load(std::memory_order_relaxed);
    return v > 0 ? static_cast<std::uint64_t>(v) : 0;
  }
  // Back to the start of an attempt: everything but bytes_total to 0.
  void restart() noexcept {
    bytes_done.store(0, std::memory_order_relaxed);
    items_done.store(0, std::memory_order_relaxed);
    items_total.store(0, std::memory_order_relaxed);
    multipart.store(false, std::memory_order_relaxed);
    unconfirmed.store(false, std::memory_order_relaxed);
  }
};

// The result of a successful attempt.
struct JobOutcome {
  TransferStatus status = TransferStatus::Completed;  // Completed or Skipped, nothing else
  std::optional<std::string> message;                 // note for the user (why skipped, saved-as name)
  // The local file a completed download was written to, when it differs from the job's planned path
  // (saved under a free name). reveal_transfer shows this file.
  std::optional<std::filesystem::path> final_path;
};

}  // namespace ostrel::transfers
