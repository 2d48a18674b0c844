// The bytes of one object into a local temporary file, with guarded resumption.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "platform/runtime/cancel.hpp"
#include "platform/s3/client.hpp"
#include "transfers/job.hpp"
#include "transfers/multipart.hpp"

namespace ostrel::transfers {

using core::Result;

inline constexpr std::uint32_t kMaxDownloadResumes = 5;
inline constexpr std::size_t kDownloadWriteBuffer = 262'144;

struct DownloadResult {
  std::uint64_t bytes = 0;
  std::optional<s3::Instant> modified;  // Last-Modified of the first answer, whole seconds, not before 1970
};

struct ObjectDownload {
  const s3::S3Client& client;
  std::string bucket;
  std::string key;
  std::filesystem::path temp_path;
  CancelToken cancel;
  JobProgress& progress;
  RetryDelay retry_delay;  // the wait before resumption n is retry_delay(code, n)
  int fd = -1;  // the temporary file, already created at temp_path, open to read and write (closed by download_object)
  std::uint64_t listed_size = 0;  // the object's size as listed; 0: not known
};

// Writes into `fd`, or else creates the temporary file (never through a link and never over a
// file that is there already: that fails with "File exists"), and streams GetObject into it through a 256 KiB
// buffer, straight from the transport's receive buffer (a chunk larger than the buffer's free
// room is written through). A broken body or a retryable failure after some bytes arrived is resumed up to five
// times from the received count ("Range: bytes={n}-", If-Match with the first answer's ETag); the
// file is flushed before each resumed request. A 412 is precondition_failed "The object was
// modified during the download. ..."; a resumed 206 that does not continue at the received count
// is an integrity error and nothing of it is written; a resumed 200 (the range ignored) of the same
// ETag is the whole object again: the file is cut to 0 and written anew. The object's size is the
// first answer's Content-Length, or the listed size when the answer has none: a chunk that would
// take the file past it is refused, the transfer is stopped at once and the call fails with the
// count's integrity error, so a body that never ends never fills the disk. A Content-Length other
// than the listed size fails at once ("The server answered with {} bytes but the object has {}
// bytes.") unless HeadObject shows the object now has that length under that ETag. Ends with
// flush and fsync, then the count check against that size, then a small XML 200 whose root is
// <Error> fails as "The server answered with an error document instead of the object." (its code
// as detail) unless HeadObject confirms it as the object. The file keeps what was written on
// failure; the caller removes it. Sets bytes_total once and adds every written chunk to bytes_done.
Result<DownloadResult> download_object(const ObjectDownload& download);

}  // namespace ostrel::transfers
