/*
 * Creates owner-only files and folders, replaces files in one step, and finds unused names for new
 * files. The private helpers open the object first and then check and change it through its
 * descriptor, so both steps concern the same file. Atomic writing goes through a temporary file in
 * the target's folder that is synced and then renamed. The name finders only probe and create
 * nothing, so a returned name is not reserved.
 */
#include "storage/fsutil.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/base/ascii.hpp"
#include "platform/base/utf8.hpp"
#include "platform/base/uuid.hpp"

namespace ostrel::storage {

using core::AppError;
using core::fail;
using core::file_system_error;
using core::os_error;
using core::Status;

namespace {

namespace fs = std::filesystem;

// The last component as text; invalid UTF-8 becomes U+FFFD.
std::string name_text(const fs::path& p) { return utf8_lossy(p.filename().native()); }

// Any stat failure counts as absent, including a link whose target is missing.
bool exists_following_links(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Only s is lowered, so suffix must be given in lower case: "A.TAR.GZ" matches ".tar.gz".
bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (ascii_lower(s[s.size() - suffix.size() + i]) != suffix[i]) return false;
  }
  return true;
}

// stem + mark + ext; the stem alone is shortened (never inside a UTF-8 sequence) where the name
// would pass 255 bytes.
std::string numbered_name(const std::string& stem, const std::string& mark, const std::string& ext) {
  constexpr std::size_t kMaxName = 255;
  std::string kept = stem;
  const std::size_t fixed = mark.size() + ext.size();
  // With a 250-byte stem, " (1)" and ".txt", fixed is 8 and the stem is cut to at most 247 bytes.
  // The second test keeps the unsigned subtraction from wrapping when mark and extension alone
  // exceed the limit; such a name stays uncut.
  if (kept.size() + fixed > kMaxName && fixed < kMaxName) {
    kept.resize(utf8_cut_before(kept, kMaxName - fixed));
  }
  return kept + mark + ext;
}

// The system's reason followed by the path it concerns.
AppError path_error(std::error_code ec, const fs::path& p) {
  return file_system_error(ec, ec.message() + " [" + p.string() + "]");
}
AppError path_errno(int err, const fs::path& p) { return path_error(std::error_code(err, std::generic_category()), p); }

// Narrows the mode of an open file to `mode` when it allows anyone else more.
Status narrow_mode(int fd, mode_t mode, const fs::path& p) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(path_errno(errno, p));
  // The mask drops the file-type bits. Any difference triggers the change, so 0644 and 0400 both
  // become 0600 when that is the mode asked for.
  if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) return fail(path_errno(errno, p));
  return {};
}

}  // namespace

Status create_private_folder(const fs::path& dir) {
  std::error_code ec;
  // Missing parents get the default mode; only the last folder is made private.
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) return fail(path_error(ec, dir));
  // An existing folder is accepted here and its mode corrected below. If the name belongs to a
  // plain file, the O_DIRECTORY open then fails.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(path_errno(errno, dir));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(path_errno(errno, dir));
  Status narrowed = narrow_mode(fd, 0700, dir);
  ::close(fd);
  return narrowed;
}

Status make_private_file(const fs::path& file, bool create) {
  int fd;
  do {
    // O_NONBLOCK keeps the open from hanging on a FIFO. Without O_TRUNC, existing content is left
    // alone.
    fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT && !create) return {};
    return fail(path_errno(errno, file));
  }
  struct stat st {};
  // The type is checked before the mode is touched, so a directory or device is refused unchanged.
  // The result is built before close() can overwrite errno.
  Status out = ::fstat(fd, &st) != 0 ? fail(path_errno(errno, file))
               : !S_ISREG(st.st_mode) ? fail(path_error(std::make_error_code(std::errc::invalid_argument), file))
                                      : narrow_mode(fd, 0600, file);
  ::close(fd);
  return out;
}

Status write_file_atomically(const fs::path& target, std::string_view bytes) {
  return write_file_atomically(
      target, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Status write_file_atomically(const fs::path& target, std::span<const std::uint8_t> bytes) {
  fs::path dir = target.parent_path();
  // A bare name such as "a.json" has no parent. The temporary file must share the target's folder
  // because rename cannot cross file systems.
  if (dir.empty()) dir = ".";
  const fs::path tmp = dir / ("." + name_text(target) + "." + Uuid::new_v4().simple() + ".tmp");

  int fd;
  do {
    // O_EXCL refuses a name that already exists. As the rename puts this new file in place, the
    // target ends up with this file's mode, whatever it had before.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error(err));
  }
  // Taking the error as an argument preserves it while close and unlink may change errno. The
  // target has not been touched at this point.
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(os_error(err));
  };

  std::size_t off = 0;
  while (off < bytes.size()) {
    // A write may be partial: if 4096 of 10000 bytes are accepted, the next call starts at 4096
    // with 5904 left.
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(errno);
    if (n == 0) return abandon(EIO);  // accepted no bytes
    off += static_cast<std::size_t>(n);
  }
  int rc;
  do {
    // Syncing before the rename keeps a crash from leaving the target's name on data that had not
    // reached the disk.
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return abandon(errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return abandon(errno);
  ::close(fd);
  return {};
}

namespace {

// The first free "stem (n)ext" beside `name` by `taken`, as next_free_path describes.
template <typename Taken>
std::string free_name(const std::string& name, Taken taken) {
  // Double extensions stay together: "a.tar.gz" becomes "a (1).tar.gz". The size tests demand at
  // least one byte of stem, and a lone leading dot starts no extension, so ".bashrc" becomes
  // ".bashrc (1)".
  std::size_t ext_len = 0;
  if (name.size() >= 8 && ends_with_ci(name, ".tar.gz")) ext_len = 7;
  else if (name.size() >= 9 && ends_with_ci(name, ".tar.bz2")) ext_len = 8;
  else if (name.size() >= 8 && ends_with_ci(name, ".tar.xz")) ext_len = 7;
  else if (name.size() >= 9 && ends_with_ci(name, ".tar.zst")) ext_len = 8;
  else if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) ext_len = name.size() - dot;
  const std::string stem = name.substr(0, name.size() - ext_len);
  const std::string ext = name.substr(name.size() - ext_len);

  for (int n = 1; n <= 9999; ++n) {
    std::string candidate = numbered_name(stem, " (" + std::to_string(n) + ")", ext);
    if (!taken(candidate)) return candidate;
  }
  // With all 9999 numbers taken, a random identifier is used without another probe.
  return numbered_name(stem, " (" + Uuid::new_v4().simple() + ")", ext);
}

}  // namespace

fs::path next_free_path(const fs::path& path) {
  if (!exists_following_links(path)) return path;
  const fs::path dir = path.parent_path();
  return dir / free_name(name_text(path), [&](const std::string& n) { return exists_following_links(dir / n); });
}

std::string next_free_name_at(int dir_fd, const std::string& name) {
  // Lookups are relative to the open folder, so they stay with it even if it is renamed. Flag 0
  // follows links, as the path version does.
  auto taken = [dir_fd](const std::string& n) {
    struct stat st;
    return ::fstatat(dir_fd, n.c_str(), &st, 0) == 0;
  };
  if (!taken(name)) return name;
  return free_name(utf8_lossy(name), taken);
}

}  // namespace ostrel::storage
