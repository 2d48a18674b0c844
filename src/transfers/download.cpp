#include "transfers/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "platform/base/utf8.hpp"
#include "security/grants.hpp"
#include "storage/fsutil.hpp"

namespace ostrel::transfers {

using storage::next_free_path;

using core::AppError;
using core::ErrorCode;
using core::fail;
using core::file_system_error;
using core::log_debug;
using core::new_app_error;
using core::Result;
using core::Status;

using security::path_not_permitted_error;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPartialSuffix = ".ostrel-partial";
constexpr std::size_t kMaxNameBytes = 255;
// A target name that keeps appearing under the rename policy is given up after this many names.
constexpr int kMaxPlaceTries = 8;

AppError place_errno_error(int err) {
  return file_system_error(std::error_code(err, std::generic_category()),
                           fmt::format("{} (os error {})", std::strerror(err), err));
}

// Something at the path (a link is followed); a failure other than "nothing there" is an error.
Result<bool> something_at(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail(place_errno_error(errno));
}

// Creates the folders of `dir` one by one. A symbolic link on the way is refused as a path that
// was not granted: the destination is a resolved folder, so a link below it was planted there
// and would take the files elsewhere.
Status make_folders(const fs::path& dir) {
  fs::path at;
  for (const fs::path& part : dir) {
    if (part.empty()) continue;
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(place_errno_error(errno));
      if (::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST) return fail(place_errno_error(errno));
      if (::lstat(at.c_str(), &st) != 0) return fail(place_errno_error(errno));
    }
    if (S_ISLNK(st.st_mode)) return fail(path_not_permitted_error(at));
    if (!S_ISDIR(st.st_mode)) return fail(place_errno_error(ENOTDIR));
  }
  return {};
}

void remove_quietly(const fs::path& p) { ::unlink(p.c_str()); }

// The text cut to at most `max` bytes, never inside a UTF-8 sequence.
std::string cut_utf8(std::string text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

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
  name += cut_utf8(file_name_text(target), room);
  name += '.';
  name += id;
  name += extra;
  name += kPartialSuffix;
  return target.parent_path() / name;
}

struct PartialFile {
  fs::path path;
  int fd = -1;
};

// Creates the temporary file: never through a link and never a file that is there already. When
// something holds the usual name, a name no one can predict is taken instead.
Result<PartialFile> create_partial_file(const fs::path& target, const Uuid& job_id) {
  fs::path path = partial_download_path(target, job_id);
  for (int tries = 0;; ++tries) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return PartialFile{path, fd};
    if (errno == EINTR) continue;
    if ((errno != EEXIST && errno != ELOOP) || tries >= kMaxPlaceTries) return fail(place_errno_error(errno));
    path = partial_name(target, job_id, "." + Uuid::new_v4().simple().substr(0, 16));
  }
}

}  // namespace

fs::path partial_download_path(const fs::path& target, const Uuid& job_id) { return partial_name(target, job_id, ""); }

void set_file_mtime(const fs::path& path, s3::Instant time) {
  const auto since = time.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(secs.count());
  times[1].tv_nsec = static_cast<long>(std::chrono::nanoseconds(since - secs).count());
  (void)::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

Result<PlaceResult> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return PlaceResult::Placed;
  if (errno == EEXIST) return PlaceResult::TargetExists;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return fail(place_errno_error(errno));
  // No RENAME_NOREPLACE here: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) == 0) {
    remove_quietly(from);
    return PlaceResult::Placed;
  }
  if (errno == EEXIST) return PlaceResult::TargetExists;
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK) {
    return fail(place_errno_error(errno));
  }
  // Neither works (some network file systems): check, then rename.
  if (TRY(something_at(to))) return PlaceResult::TargetExists;
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(place_errno_error(errno));
  return PlaceResult::Placed;
}

Result<JobOutcome> run_download(const DownloadAttempt& a, const DownloadSpec& spec) {
  if (spec.key.ends_with('/')) {
    TRY_VOID(make_folders(spec.path));
    return JobOutcome{};
  }

  fs::path target = spec.path;
  if (TRY(something_at(target))) {
    switch (spec.conflict) {
      case LocalConflictAction::Rename:
        target = next_free_path(target);
        break;
      case LocalConflictAction::Overwrite: {
        struct stat st {};
        if (::stat(target.c_str(), &st) != 0) return fail(place_errno_error(errno));
        if (S_ISDIR(st.st_mode)) {
          return fail(new_app_error(ErrorCode::Conflict, "A folder with this name already exists."));
        }
        break;
      }
      case LocalConflictAction::Skip:
        return JobOutcome{TransferStatus::Skipped, "A file with this name already exists.", std::nullopt};
    }
  }
  if (target.has_parent_path()) TRY_VOID(make_folders(target.parent_path()));

  const PartialFile partial = TRY(create_partial_file(target, a.job_id));
  const fs::path& temp = partial.path;
  auto got = download_object(ObjectDownload{*a.handle.client, spec.bucket, spec.key, temp, a.cancel, a.progress,
                                            a.retry_delay, partial.fd});
  if (!got) {
    remove_quietly(temp);
    return fail(std::move(got.error()));
  }

  if (spec.conflict == LocalConflictAction::Overwrite) {
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      const int err = errno;
      remove_quietly(temp);
      return fail(place_errno_error(err));
    }
  } else {
    // Never replaces a file that appeared meanwhile; the policy is applied again on a clash.
    for (int tries = 1;; ++tries) {
      auto placed = rename_no_replace(temp, target);
      if (!placed) {
        remove_quietly(temp);
        return fail(std::move(placed.error()));
      }
      if (*placed == PlaceResult::Placed) break;
      if (spec.conflict == LocalConflictAction::Skip) {
        remove_quietly(temp);
        return JobOutcome{TransferStatus::Skipped, "A file with this name appeared during the download.",
                          std::nullopt};
      }
      if (tries >= kMaxPlaceTries) {
        remove_quietly(temp);
        return fail(place_errno_error(EEXIST));
      }
      target = next_free_path(target);
    }
  }

  if (got->modified) set_file_mtime(target, *got->modified);
  log_debug("ostrel_lib::transfers::download", "download complete", {{"bytes", std::to_string(got->bytes)}});
  JobOutcome out;
  if (target != spec.path) {
    out.message = fmt::format("Saved as \"{}\".", file_name_text(target));
    out.final_path = target;
  }
  return out;
}

}  // namespace ostrel::transfers
