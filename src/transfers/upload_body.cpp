/*
 * Supplies upload bodies that read a byte range of a local file on demand, plus the file
 * measurements used around an upload. A body opens its file when it is created, hands out chunks
 * through reads, and can be rewound so that the same request can be sent again. What it hands out
 * is added to a progress counter shared with the job, and a rewind takes its own share back. An
 * open that fails is remembered and reported by the next read.
 */
#include "transfers/upload_body.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/base/utf8.hpp"

namespace ostrel::transfers {

using core::new_app_error;
using core::ErrorCode;
using core::fail;
using core::os_error_text;
using core::Result;

namespace {

// As large as the transport's upload buffer, which each read fills: one read and one send per
// chunk. The body holds nothing between reads, so the size costs no memory of its own.
constexpr std::size_t kBodyChunk = 262'144;


// Invariant: `counted_` is what this body has added to `bytes_done_` since its last rewind. The
// shared counter is held by reference and must outlive the body.
class FileRangeBody final : public s3::RequestBody {
 public:
  FileRangeBody(std::filesystem::path path, std::uint64_t offset, std::uint64_t length,
                std::atomic<std::int64_t>& bytes_done)
      : path_(std::move(path)), offset_(offset), length_(length), bytes_done_(bytes_done) {
    open_file();
  }
  ~FileRangeBody() override { close_file(); }
  FileRangeBody(const FileRangeBody&) = delete;
  FileRangeBody& operator=(const FileRangeBody&) = delete;

  std::uint64_t size() const noexcept override { return length_; }

  std::expected<void, std::string> rewind() override {
    // Taking back only this body's share keeps bytes from being counted twice: after 300 of 1,000
    // bytes, a rewind lowers the job's count by 300 and leaves what other bodies added.
    const std::uint64_t counted = counted_.exchange(0);
    if (counted != 0) bytes_done_.fetch_sub(static_cast<std::int64_t>(counted));
    // A body that has not handed anything over yet is still at its start.
    if (remaining_ != length_ || fd_ < 0) {
      close_file();
      open_file();
    }
    return {};
  }

  std::expected<std::size_t, std::string> read(std::span<char> buf) override {
    // Has to come before the `fd_` test, which would turn a failed open into a normal end of the
    // body.
    if (pending_error_) {
      std::string e = std::move(*pending_error_);
      pending_error_.reset();
      return std::unexpected(std::move(e));
    }
    if (remaining_ == 0 || fd_ < 0) return std::size_t{0};
    // With a 1 MiB buffer and a range of 600,000 bytes, successive full reads return 262,144,
    // 262,144 and 75,712 bytes.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>({buf.size(), kBodyChunk, remaining_}));
    if (want == 0) return std::size_t{0};
    ssize_t n;
    do {
      n = ::read(fd_, buf.data(), want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(os_error_text(errno));
    // Bytes of the promised length are still due here, so the end of the file is an error, not the
    // end of the body.
    if (n == 0) return std::unexpected(std::string("the file became shorter while it was being uploaded"));
    const auto got = static_cast<std::uint64_t>(n);
    remaining_ -= got;
    counted_.fetch_add(got);
    bytes_done_.fetch_add(static_cast<std::int64_t>(got));
    return static_cast<std::size_t>(n);
  }

 private:
  void open_file() {
    remaining_ = length_;
    pending_error_.reset();
    int fd;
    do {
      fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      pending_error_ = os_error_text(errno);
      return;
    }
    if (offset_ != 0 && ::lseek(fd, static_cast<off_t>(offset_), SEEK_SET) < 0) {
      pending_error_ = os_error_text(errno);
      ::close(fd);
      // `fd_` is still -1, so the closed descriptor is neither read nor closed again.
      return;
    }
    fd_ = fd;
  }
  void close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  const std::filesystem::path path_;
  const std::uint64_t offset_;
  const std::uint64_t length_;
  std::atomic<std::int64_t>& bytes_done_;
  std::atomic<std::uint64_t> counted_{0};
  std::uint64_t remaining_ = 0;
  std::optional<std::string> pending_error_;
  int fd_ = -1;
};

}  // namespace

Result<LocalFileInfo> local_file_info(const std::filesystem::path& path) {
  struct stat st {};
  int rc;
  do {
    // Follows symbolic links, unlike the scan's lstat.
    rc = ::stat(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    return fail(core::os_error(err));
  }
  if (!S_ISREG(st.st_mode)) {
    return fail(new_app_error(ErrorCode::InvalidInput,
                                    fmt::format("\"{}\" is not a regular file.", utf8_lossy(path.native()))));
  }
  LocalFileInfo info;
  info.size = static_cast<std::uint64_t>(st.st_size);
  // A nanosecond part out of range leaves the time absent rather than storing a wrong one.
  if (st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec <= 999'999'999) {
    info.modified = s3::Instant(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  }
  return info;
}

std::shared_ptr<s3::RequestBody> file_range_stream(const std::filesystem::path& path, std::uint64_t offset,
                                                   std::uint64_t length, std::atomic<std::int64_t>& bytes_done) {
  return std::make_shared<FileRangeBody>(path, offset, length, bytes_done);
}

JobOutcome skipped_outcome(std::string message) {
  JobOutcome out;
  out.status = TransferStatus::Skipped;
  out.message = std::move(message);
  return out;
}

}  // namespace ostrel::transfers
