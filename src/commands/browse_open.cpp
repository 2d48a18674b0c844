#include "commands/browse_open.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "aws/errors.hpp"
#include "model/keys.hpp"
#include "platform/base/ascii.hpp"
#include "aws/objects.hpp"
#include "commands/common_args.hpp"
#include "commands/browse_common.hpp"
#include "commands/shell_services.hpp"
#include "platform/base/uuid.hpp"
#include "platform/runtime/pool.hpp"
#include "storage/fsutil.hpp"
#include "transfers/paths.hpp"

namespace ostrel::commands {

using transfers::sanitize_path_component;

using model::key_name;

using core::AppError;
using core::ErrorCode;
using core::fail;
using core::file_system_error;
using core::new_app_error;
using core::Result;
using core::Status;

using aws::classify_sdk_error;
using aws::describe_object;
using aws::ObjectDetails;
using aws::S3Handle;


namespace {

bool blocked(std::string_view ext) {
  for (auto b : BLOCKED_OPEN_EXTENSIONS) {
    if (ext == b) return true;
  }
  return false;
}

AppError errno_error(int err) {
  const std::error_code ec(err, std::generic_category());
  return file_system_error(ec, ec.message());
}

// Closes the descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno));
    }
    if (n == 0) return fail(errno_error(EIO));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

bool has_blocked_extension(std::string_view name) {
  const std::string lower = ascii_lowered(name);
  const std::size_t dot = lower.rfind('.');
  if (dot == std::string::npos) return false;
  return blocked(std::string_view(lower).substr(dot + 1));
}

bool open_refused_by_name(std::string_view name) {
  if (name.find('.') == std::string_view::npos) return true;
  return has_blocked_extension(name);
}

Result<std::filesystem::path> open_object_with(const S3Handle& handle, const std::filesystem::path& cache_dir,
                                               const std::string& bucket, const std::string& key,
                                               const PathOpener& opener) {
  const ObjectDetails details = TRY(describe_object(handle, bucket, key));
  if (static_cast<std::uint64_t>(details.size) > MAX_OPEN_BYTES) {
    return fail(new_app_error(ErrorCode::InvalidInput, "The object is too large to open directly. Download it instead."));
  }
  // The name always holds a "." here, so it is never empty.
  const std::string file_name = sanitize_path_component(key_name(key)).value_or("_");
  // The written name may differ from the key's (a long name is cut): check what lands on disk too.
  if (has_blocked_extension(file_name)) return fail(new_app_error(ErrorCode::Unsupported, kOpenSafetyMessage));

  const std::filesystem::path folder = cache_dir / "opened" / Uuid::new_v4().simple();
  // Every failure from here on removes this call's folder with whatever it holds: a partial copy
  // is never left in the cache.
  struct RemoveUnlessKept {
    const std::filesystem::path& folder;
    bool keep = false;
    ~RemoveUnlessKept() {
      if (keep) return;
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    }
  } cleanup{folder};
  // The copies are the user's alone: "opened" and each call's folder 0700, the file 0600.
  auto made = run_blocking([folder]() -> Status {
    TRY_VOID(storage::create_private_folder(folder.parent_path()));
    return storage::create_private_folder(folder);
  });
  if (!made) return fail(new_app_error(ErrorCode::Io, "File system error: background task failed"));
  TRY_VOID(*made);

  s3::GetObjectRequest req;
  req.bucket = bucket;
  req.key = key;
  auto body = handle.client->get_object(req, {});
  if (!body) return fail(classify_sdk_error(body.error()));

  const std::filesystem::path file = folder / file_name;
  Fd out;
  out.fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out.fd < 0) return fail(errno_error(errno));
  // Never more than the size the properties announced reaches the disk.
  const auto announced = static_cast<std::uint64_t>(details.size);
  std::uint64_t received = 0;
  for (;;) {
    auto chunk = (*body)->next({});
    if (!chunk) {
      return fail(new_app_error(ErrorCode::Network, "The download was interrupted.").with_detail(chunk.error().display()));
    }
    if (!*chunk) break;
    received += (*chunk)->size();
    if (received > announced) {
      return fail(new_app_error(
          ErrorCode::Integrity, fmt::format("Received more than the {} bytes the object has.", announced)));
    }
    TRY_VOID(write_all(out.fd, **chunk));
  }
  if (::fsync(out.fd) != 0) return fail(errno_error(errno));
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return fail(errno_error(errno));

  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(file, ec);
  if (ec) absolute = file;
  auto opened = opener(absolute.string());
  cleanup.keep = static_cast<bool>(opened);
  if (!opened) {
    return fail(new_app_error(ErrorCode::Internal, "Could not open the file: " + opened.error().message));
  }
  return absolute;
}

namespace {

}  // namespace

void register_open_commands(CommandTable& table) {
  table.add<ObjectArgs>("open_object", "null", [](AppState& state, const ObjectArgs& a) -> CommandOutcome {
    if (open_refused_by_name(key_name(a.key))) {
      return std::unexpected(new_app_error(ErrorCode::Unsupported, kOpenSafetyMessage));
    }
    S3Handle handle = TRY(handle_for_bucket(state, a.profile_id, a.bucket));
    PathOpener opener = [&state](const std::string& path) -> Status {
      if (state.shell) return state.shell->open_path(path);
      return launch_default_application(path);
    };
    TRY(open_object_with(handle, state.cache_dir, a.bucket, a.key, opener));
    return null_answer();
  });
}

}  // namespace ostrel::commands
