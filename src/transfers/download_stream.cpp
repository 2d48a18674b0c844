#include "transfers/download_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "aws/error_document.hpp"
#include "aws/errors.hpp"
#include "platform/runtime/wait.hpp"

namespace ostrel::transfers {

using core::AppError;
using core::ErrorCode;
using core::fail;
using core::new_app_error;
using core::os_error;
using core::Result;
using core::Status;

using aws::cancelled_error;
using aws::classify_sdk_error;
using aws::error_document_failure;
using aws::is_xml_type;
using aws::kErrorDocumentBound;

namespace {

// A file opened for writing behind a buffer; a chunk larger than the free room goes straight to
// the file after the buffer is emptied. The buffer is taken at the first write, no larger than the
// expected length (a small file touches one page of memory, not the whole buffer), and its bytes
// are never cleared first.
class BufferedFile {
 public:
  explicit BufferedFile(int fd) : fd_(fd) {}
  ~BufferedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

  // The length the body is expected to have (0: unknown); only before the first write.
  void expect(std::uint64_t length) {
    if (buf_ || length == 0) return;
    size_ = static_cast<std::size_t>(std::min<std::uint64_t>(length, kDownloadWriteBuffer));
  }

  Status write(std::string_view data) {
    if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(size_);
    if (data.size() <= size_ - used_) {
      std::memcpy(buf_.get() + used_, data.data(), data.size());
      used_ += data.size();
      return {};
    }
    TRY_VOID(flush());
    return write_all(data);
  }
  Status flush() {
    if (used_ == 0) return {};
    TRY_VOID(write_all(std::string_view(buf_.get(), used_)));
    used_ = 0;
    return {};
  }
  // Back to an empty file: what is buffered is dropped, the file cut to 0 and written from its start.
  Status restart() {
    used_ = 0;
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return fail(os_error(errno));
    return {};
  }
  // Up to `n` bytes from the file's start (after a flush).
  Result<std::string> read_start(std::size_t n) {
    TRY_VOID(flush());
    std::string out(n, '\0');
    ssize_t got;
    do {
      got = ::pread(fd_, out.data(), n, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return fail(os_error(errno));
    out.resize(static_cast<std::size_t>(got));
    return out;
  }
  Status sync() {
    TRY_VOID(flush());
    int rc;
    do {
      rc = ::fsync(fd_);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail(os_error(errno));
    return {};
  }

 private:
  Status write_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(os_error(errno));
      if (n == 0) return fail(os_error(EIO));  // accepted no bytes
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  int fd_;
  std::unique_ptr<char[]> buf_;
  std::size_t size_ = kDownloadWriteBuffer;
  std::size_t used_ = 0;
};

std::optional<s3::Instant> whole_seconds(const std::optional<s3::Instant>& t) {
  if (!t) return std::nullopt;
  auto secs = std::chrono::floor<std::chrono::seconds>(*t);
  if (secs.time_since_epoch().count() < 0) secs = {};
  return s3::Instant(secs);
}

AppError count_mismatch(std::uint64_t received, std::uint64_t expected) {
  return new_app_error(ErrorCode::Integrity,
                             fmt::format("Received {} bytes but the object has {} bytes.", received, expected));
}

// The object as HeadObject shows it now has `length` bytes under the answer's ETag: the answer is
// the object (it changed since it was listed, or it is an XML file that looks like an error).
bool object_confirms(const ObjectDownload& d, std::uint64_t length, const std::optional<std::string>& etag,
                     std::stop_token stop) {
  return aws::head_confirms(d.client.head_object({d.bucket, d.key, false, std::nullopt}, stop), length, etag);
}

// What the first answer says of the object.
struct FirstAnswer {
  std::optional<std::string> etag;
  std::uint64_t expected = 0;
  std::optional<s3::Instant> modified;
  bool whole = false;  // a 200
  bool xml = false;    // ... of an XML media type
};

// An answer of another length than the listed one is the object only when the object has that
// length now (it changed since it was listed).
Result<FirstAnswer> read_first_answer(const ObjectDownload& d, s3::ObjectBody& stream, std::stop_token stop) {
  const auto& h = stream.headers();
  FirstAnswer a;
  a.etag = h.etag;
  if (!h.content_length) {
    a.expected = d.listed_size;
  } else if (*h.content_length > 0) {
    a.expected = static_cast<std::uint64_t>(*h.content_length);
  }
  a.whole = stream.status() == 200;
  a.xml = is_xml_type(h.content_type);
  if (d.listed_size > 0 && h.content_length && a.expected != d.listed_size &&
      !object_confirms(d, a.expected, a.etag, stop)) {
    if (d.cancel.is_cancelled()) return fail(cancelled_error());
    return fail(new_app_error(ErrorCode::Integrity,
                              fmt::format("The server answered with {} bytes but the object has {} bytes.",
                                          a.expected, d.listed_size)));
  }
  a.modified = whole_seconds(h.last_modified);
  return a;
}

AppError modified_during_download() {
  return new_app_error(ErrorCode::PreconditionFailed,
                       "The object was modified during the download. Retry to download the new version.");
}

// A resumed request answered with the whole object (the range was ignored): the file starts again
// at byte 0, when both answers carry the same ETag.
Status restart_from_whole_answer(const ObjectDownload& d, BufferedFile& out, const std::optional<std::string>& etag,
                                 const std::optional<std::string>& answer_etag, std::uint64_t& received) {
  if (!etag || !answer_etag || *etag != *answer_etag) return fail(modified_during_download());
  TRY_VOID(out.restart());
  d.progress.bytes_done.fetch_sub(static_cast<std::int64_t>(received));
  received = 0;
  return {};
}

// A 200 of an XML media type whose body is an S3 error document where the object was asked for
// fails, unless the object as HeadObject shows it is that document.
Status check_error_document(const ObjectDownload& d, BufferedFile& out, std::uint64_t received,
                            const std::optional<std::string>& etag, std::stop_token stop) {
  if (received > kErrorDocumentBound) return {};
  const std::string start = TRY(out.read_start(static_cast<std::size_t>(received)));
  if (auto e = error_document_failure(start, [&] { return object_confirms(d, received, etag, stop); })) {
    if (d.cancel.is_cancelled()) return fail(cancelled_error());
    return fail(std::move(*e));
  }
  return {};
}

}  // namespace

Result<DownloadResult> download_object(const ObjectDownload& d) {
  int fd = d.fd;
  while (fd < 0) {
    fd = ::open(d.temp_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EINTR) break;
  }
  if (fd < 0) return fail(os_error(errno));
  BufferedFile out(fd);

  const std::stop_token stop = d.cancel.stop_token();
  std::uint64_t received = 0;
  std::uint32_t resumes = 0;
  std::optional<FirstAnswer> object;  // none before the first answer

  auto wait_before_resume = [&](ErrorCode code) -> Status {
    ++resumes;
    if (!sleep_for(d.retry_delay(code, resumes), stop)) return fail(cancelled_error());
    return {};
  };

  for (;;) {
    s3::GetObjectRequest req;
    req.bucket = d.bucket;
    req.key = d.key;
    if (received > 0) req.range = fmt::format("bytes={}-", received);
    if (object) req.if_match = object->etag;
    req.transfer_part = true;  // the transfers' share of request slots, not browsing's
    auto body = d.client.get_object(req, stop);
    if (!body) {
      const s3::Failure& f = body.error();
      if (f.cancelled || d.cancel.is_cancelled()) return fail(cancelled_error());
      // The client refuses a ranged answer that does not continue at the received count.
      if (received > 0 && f.kind == s3::FailureKind::response && f.status == 206) {
        return fail(new_app_error(
            ErrorCode::Integrity,
            fmt::format("The resumed download did not continue at byte {}. Nothing more was written.", received)));
      }
      AppError e = classify_sdk_error(f);
      if (e.code == ErrorCode::PreconditionFailed) return fail(modified_during_download());
      if (e.retryable && received > 0 && resumes < kMaxDownloadResumes) {
        TRY_VOID(wait_before_resume(e.code));
        continue;
      }
      return fail(std::move(e));
    }

    s3::ObjectBody& stream = **body;
    if (!object) {
      object = TRY(read_first_answer(d, stream, stop));
      d.progress.bytes_total.store(object->expected);
      out.expect(object->expected);
    } else if (stream.status() == 200) {
      TRY_VOID(restart_from_whole_answer(d, out, object->etag, stream.headers().etag, received));
    }
    const std::uint64_t expected = object->expected;

    // The chunks go from the transport's receive buffer to the file (or its buffer) directly;
    // nothing past the object's size is written.
    std::optional<AppError> write_failure;
    std::optional<std::uint64_t> overrun;  // what had arrived when the body passed the size
    const std::function<bool(std::string_view)> sink = [&](std::string_view data) {
      if (data.size() > expected - received) {
        overrun = received + data.size();
        return false;
      }
      if (auto w = out.write(data); !w) {
        write_failure = std::move(w).error();
        return false;
      }
      received += data.size();
      d.progress.bytes_done.fetch_add(static_cast<std::int64_t>(data.size()));
      return true;
    };
    auto drained = stream.drain(stop, sink);
    if (write_failure) return fail(std::move(*write_failure));
    if (overrun) return fail(count_mismatch(*overrun, expected));
    if (drained) break;
    const s3::Failure& f = drained.error();
    if (f.cancelled || d.cancel.is_cancelled()) return fail(cancelled_error());
    if (f.text == "checksum mismatch") {
      return fail(new_app_error(ErrorCode::Integrity, "The downloaded data does not match the object's checksum."));
    }
    AppError e = new_app_error(ErrorCode::Network, "The download stream was interrupted.");
    e.with_detail(f.text);
    if (resumes >= kMaxDownloadResumes) return fail(std::move(e));
    TRY_VOID(out.flush());
    TRY_VOID(wait_before_resume(ErrorCode::Network));
  }

  TRY_VOID(out.sync());
  if (received != object->expected) return fail(count_mismatch(received, object->expected));
  if (object->whole && object->xml) TRY_VOID(check_error_document(d, out, received, object->etag, stop));
  return DownloadResult{received, object->modified};
}

}  // namespace ostrel::transfers
