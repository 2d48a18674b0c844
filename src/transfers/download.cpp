#include "transfers/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "platform/base/utf8.hpp"
#include "security/grants.hpp"
#include "storage/fsutil.hpp"

namespace ostrel::transfers {

using storage::next_free_name_at;

using core::AppError;
using core::ErrorCode;
using core::fail;
using core::log_debug;
using core::new_app_error;
using core::os_error;
using core::Result;
using core::Status;

using security::path_not_permitted_error;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPartialSuffix = ".ostrel-partial";
constexpr std::size_t kMaxNameBytes = 255;
// A target name that keeps appearing under the rename policy is given up after this many names.
constexpr int kMaxPlaceTries = 8;

// An open folder, closed on destruction.
class Folder {
 public:
  explicit Folder(int fd) : fd_(fd) {}
  Folder(Folder&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Folder& operator=(Folder&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Folder() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Something at `name` inside the folder (a link is followed); a failure other than "nothing
// there" is an error.
Result<bool> something_at(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, 0) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail(os_error(errno));
}

// Opens `dir` one component at a time, each relative to the folder opened before it and never
// through a symbolic link, creating the folders that are missing. A link on the way is refused as
// a path that was not granted: the destination is a resolved folder, so a link below it was
// planted there. Whatever is renamed or exchanged meanwhile, the descriptor answered is a folder
// reached only through real folders, and every later step works relative to it.
Result<Folder> open_folders(const fs::path& dir) {
  Folder at(::open(dir.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.fd() < 0) return fail(os_error(errno));
  fs::path shown = dir.root_path();
  for (const fs::path& part : dir.relative_path()) {
    if (part.empty() || part == ".") continue;
    shown /= part;
    if (part == "..") return fail(path_not_permitted_error(shown));
    const auto open_part = [&] { return ::openat(at.fd(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); };
    int next = open_part();
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(at.fd(), part.c_str(), 0777) != 0 && errno != EEXIST) return fail(os_error(errno));
      next = open_part();
    }
    if (next < 0) {
      const int err = errno;
      struct stat st {};
      if (::fstatat(at.fd(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return fail(path_not_permitted_error(shown));
      }
      return fail(os_error(err));
    }
    at = Folder(next);
  }
  return at;
}

void remove_quietly(int dir_fd, const std::string& name) { ::unlinkat(dir_fd, name.c_str(), 0); }

std::string file_name_text(const fs::path& p) {
  const fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return {};
  return utf8_lossy(name.native());
}

// ".{name}.{id}{extra}.ostrel-partial" beside the target, within 255 bytes.
fs::path partial_name(const fs::path& target, const Uuid& job_id, std::string_view extra) {
  const std::string id = job_id.to_string().substr(0, 8);
  const std::size_t room = kMaxNameBytes - 2 - id.size() - extra.size() - kPartialSuffix.size();
  std::string name = ".";
  const std::string shown = file_name_text(target);
  name.append(shown, 0, utf8_cut_before(shown, room));
  name += '.';
  name += id;
  name += extra;
  name += kPartialSuffix;
  return target.parent_path() / name;
}

struct PartialFile {
  fs::path path;
  std::string name;  // inside the target's folder
  int fd = -1;
};

// Creates the temporary file inside the folder: never through a link and never a file that is
// there already. When something holds the usual name, a name no one can predict is taken instead.
Result<PartialFile> create_partial_file(const Folder& dir, const fs::path& target, const Uuid& job_id) {
  fs::path path = partial_download_path(target, job_id);
  for (int tries = 0;; ++tries) {
    const std::string name = path.filename().native();
    const int fd = ::openat(dir.fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return PartialFile{path, name, fd};
    if (errno == EINTR) continue;
    if ((errno != EEXIST && errno != ELOOP) || tries >= kMaxPlaceTries) return fail(os_error(errno));
    path = partial_name(target, job_id, "." + Uuid::new_v4().simple().substr(0, 16));
  }
}

}  // namespace

fs::path partial_download_path(const fs::path& target, const Uuid& job_id) { return partial_name(target, job_id, ""); }

void set_file_mtime(int dir_fd, const fs::path& name, s3::Instant time) {
  const auto since = time.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(secs.count());
  times[1].tv_nsec = static_cast<long>(std::chrono::nanoseconds(since - secs).count());
  (void)::utimensat(dir_fd, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

Result<PlaceResult> rename_no_replace(int dir_fd, const fs::path& from, const fs::path& to) {
  if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return PlaceResult::Placed;
  if (errno == EEXIST) return PlaceResult::TargetExists;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return fail(os_error(errno));
  // No RENAME_NOREPLACE here: a hard link never replaces either.
  if (::linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) == 0) {
    remove_quietly(dir_fd, from);
    return PlaceResult::Placed;
  }
  if (errno == EEXIST) return PlaceResult::TargetExists;
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK) {
    return fail(os_error(errno));
  }
  // Neither works (some network file systems): check, then rename.
  if (TRY(something_at(dir_fd, to))) return PlaceResult::TargetExists;
  if (::renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) != 0) return fail(os_error(errno));
  return PlaceResult::Placed;
}

Result<JobOutcome> run_download(const DownloadAttempt& a, const DownloadSpec& spec) {
  if (spec.key.ends_with('/')) {
    TRY_VOID(open_folders(spec.path));
    JobOutcome out;
    // A marker with content: the folder stands for it, and the bytes are said to be left out.
    if (spec.size > 0) {
      out.message = fmt::format("Folder created; the folder marker's {} bytes of content were not saved.",
                                spec.size);
    }
    return out;
  }

  // Every step below works inside this one folder, named relative to its descriptor.
  const fs::path folder = spec.path.parent_path();
  const Folder dir = TRY(open_folders(folder));
  std::string name = spec.path.filename().native();
  if (TRY(something_at(dir.fd(), name))) {
    switch (spec.conflict) {
      case LocalConflictAction::Rename:
        name = next_free_name_at(dir.fd(), name);
        break;
      case LocalConflictAction::Overwrite: {
        struct stat st {};
        if (::fstatat(dir.fd(), name.c_str(), &st, 0) != 0) return fail(os_error(errno));
        if (S_ISDIR(st.st_mode)) {
          return fail(new_app_error(ErrorCode::Conflict, "A folder with this name already exists."));
        }
        break;
      }
      case LocalConflictAction::Skip:
        return JobOutcome{TransferStatus::Skipped, "A file with this name already exists.", std::nullopt};
    }
  }

  const PartialFile partial = TRY(create_partial_file(dir, folder / name, a.job_id));
  auto got = download_object(ObjectDownload{*a.handle.client, spec.bucket, spec.key, partial.path, a.cancel, a.progress,
                                            a.retry_delay, partial.fd, spec.size});
  if (!got) {
    remove_quietly(dir.fd(), partial.name);
    return fail(std::move(got.error()));
  }

  if (spec.conflict == LocalConflictAction::Overwrite) {
    if (::renameat(dir.fd(), partial.name.c_str(), dir.fd(), name.c_str()) != 0) {
      const int err = errno;
      remove_quietly(dir.fd(), partial.name);
      return fail(os_error(err));
    }
  } else {
    // Never replaces a file that appeared meanwhile; the policy is applied again on a clash.
    for (int tries = 1;; ++tries) {
      auto placed = rename_no_replace(dir.fd(), partial.name, name);
      if (!placed) {
        remove_quietly(dir.fd(), partial.name);
        return fail(std::move(placed.error()));
      }
      if (*placed == PlaceResult::Placed) break;
      if (spec.conflict == LocalConflictAction::Skip) {
        remove_quietly(dir.fd(), partial.name);
        return JobOutcome{TransferStatus::Skipped, "A file with this name appeared during the download.",
                          std::nullopt};
      }
      if (tries >= kMaxPlaceTries) {
        remove_quietly(dir.fd(), partial.name);
        return fail(os_error(EEXIST));
      }
      name = next_free_name_at(dir.fd(), name);
    }
  }

  if (got->modified) set_file_mtime(dir.fd(), name, *got->modified);
  log_debug("ostrel_lib::transfers::download", "download complete", {{"bytes", std::to_string(got->bytes)}});
  JobOutcome out;
  const fs::path target = folder / name;
  if (target != spec.path) {
    out.message = fmt::format("Saved as \"{}\".", file_name_text(target));
    out.final_path = target;
  }
  return out;
}

}  // namespace ostrel::transfers
