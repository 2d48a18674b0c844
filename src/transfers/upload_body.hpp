// Upload bodies: a byte range of a local file streamed to the S3 client, and what an upload
// learns of its local file.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "platform/s3/client.hpp"
#include "transfers/job.hpp"

namespace ostrel::transfers {

using core::Result;

struct LocalFileInfo {
  std::uint64_t size = 0;                 // after following symbolic links
  std::optional<s3::Instant> modified{};  // none when the file system gives no valid time
  bool operator==(const LocalFileInfo&) const = default;
};

// Size and modification time of a regular file (links followed). Not a regular file: invalid_input
// "\"{path}\" is not a regular file."; a file-system failure: file_system_error.
Result<LocalFileInfo> local_file_info(const std::filesystem::path& path);

// The file's range [offset, offset + length) as a request body. It reads at most 256 KiB per call
// straight into the transport's buffer (nothing is held between calls) and adds every byte it hands
// over to `bytes_done`. Each rewind (the S3 client re-creates the body for every send) first takes
// back what the body counted since its last start, then reopens the file at `offset`. Opening or
// positioning failures are reported by the next read; a file that ends before the range does fails
// the read with "the file became shorter while it was being uploaded". Never reads past the range.
// `bytes_done` must outlive the request.
std::shared_ptr<s3::RequestBody> file_range_stream(const std::filesystem::path& path, std::uint64_t offset,
                                                   std::uint64_t length, std::atomic<std::int64_t>& bytes_done);

// A skipped outcome with the note.
JobOutcome skipped_outcome(std::string message);

}  // namespace ostrel::transfers
