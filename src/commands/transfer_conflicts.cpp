/*
 * Finds which selected items would land on something that already exists, in a bucket or in a
 * local folder. The remote check needs network requests, so the calling thread and its helpers
 * share one RemoteCheck on the caller's stack: each takes paths by index and leaves the outcome in
 * that index's slot. The caller reads the slots only after the latch has released it. The local
 * check is a plain loop on the calling thread. Both go through the grants before they look at the
 * disk.
 */
#include "commands/transfer_conflicts.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <latch>
#include <optional>
#include <system_error>

#include "model/keys.hpp"
#include "aws/objects.hpp"
#include "commands/common_args.hpp"
#include "commands/browse_common.hpp"
#include "platform/base/utf8.hpp"
#include "platform/runtime/pool.hpp"
#include "security/grants.hpp"
#include "commands/state.hpp"
#include "transfers/local_paths.hpp"
#include "transfers/manager.hpp"

namespace ostrel::commands {

using transfers::key_to_local_path;
using transfers::transfers_unavailable_error;

using model::join_key;
using model::key_name;

using core::AppError;
using core::fail;
using core::Result;

using aws::object_exists;
using aws::prefix_has_objects;
using aws::S3Handle;


using security::PathGrants;

namespace {

// Whether one selected path's destination exists.
Result<bool> remote_destination_exists(const S3Handle& handle, const PathGrants& grants, const std::string& bucket,
                                       const std::string& prefix, const std::string& path) {
  // The name below comes from the path the grant check returns, not from the text as sent.
  const std::filesystem::path resolved = TRY(grants.check_upload_path(std::filesystem::path(path)));
  const std::string name = resolved.filename().native();
  if (name.empty() || name == "." || name == ".." || !utf8_valid(name)) return false;  // passed over
  const std::string key = join_key(prefix, name);
  std::error_code ec;
  // The slash keeps neighbours out: for a folder "photos" the prefix ends in "photos/", which
  // "photos-old/a.jpg" does not match.
  if (std::filesystem::is_directory(resolved, ec) && !ec) return prefix_has_objects(handle, bucket, key + "/");
  return object_exists(handle, bucket, key);  // also when the metadata cannot be read
}

// The shared work of one check: paths are taken in order by up to kRemoteConflictChecksAtOnce
// workers; none is started beyond the first path known to have failed.
struct RemoteCheck {
  const S3Handle& handle;
  const PathGrants& grants;
  const std::string& bucket;
  const std::string& prefix;
  const std::vector<std::string>& paths;
  // Next index to take; fetch_add hands each one to a single worker.
  std::atomic<std::size_t> next{0};
  // Lowest failing index known so far, with paths.size() meaning none. It only goes down.
  std::atomic<std::size_t> first_failure;
  // One slot per path, written only by the worker that took the index, so no lock is needed. The
  // type is char because vector<bool> packs neighbours together and such writes would race.
  std::vector<char> exists;
  std::vector<std::optional<AppError>> errors;

  RemoteCheck(const S3Handle& h, const PathGrants& g, const std::string& b, const std::string& p,
              const std::vector<std::string>& ps)
      : handle(h), grants(g), bucket(b), prefix(p), paths(ps), first_failure(ps.size()), exists(ps.size(), 0),
        errors(ps.size()) {}

  // Indexes go out in ascending order and a worker gives up only beyond the lowest known failure.
  // Each path before the failure finally reported has therefore been examined, whatever the
  // timing.
  void work() {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= paths.size() || i > first_failure.load()) return;
      auto r = remote_destination_exists(handle, grants, bucket, prefix, paths[i]);
      if (r) {
        exists[i] = *r ? 1 : 0;
        continue;
      }
      errors[i] = std::move(r).error();
      std::size_t seen = first_failure.load();
      // Lowers the mark to i unless a lower one is there; a failed exchange reloads seen. With 5
      // paths, failures at 3 and then 1 take it from 5 to 3 to 1; in the other order, 3 changes
      // nothing.
      while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
      }
    }
  }
};

}  // namespace

Result<std::vector<std::string>> remote_conflicts_with(const S3Handle& handle, const PathGrants& grants,
                                                       const std::string& bucket, const std::string& prefix,
                                                       const std::vector<std::string>& paths) {
  RemoteCheck check(handle, grants, bucket, prefix, paths);
  // The caller is one of the workers: 40 paths give 15 helpers, 5 give 4 and 1 gives none. An
  // empty list subtracts nothing, as 0 - 1 would wrap round in size_t.
  const std::size_t helpers = std::min(kRemoteConflictChecksAtOnce, paths.size()) - (paths.empty() ? 0 : 1);
  std::latch done(static_cast<std::ptrdiff_t>(helpers));
  for (std::size_t w = 0; w < helpers; ++w) {
    spawn([&check, &done] {
      check.work();
      done.count_down();
    });
  }
  check.work();  // this thread is one of the workers
  // The helpers use check and done by reference, so this frame must outlive their work. The wait
  // also makes their writes to the slots visible here.
  done.wait();
  if (const std::size_t f = check.first_failure.load(); f < paths.size()) return fail(std::move(*check.errors[f]));
  std::vector<std::string> conflicts;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (check.exists[i]) conflicts.push_back(paths[i]);
  }
  return conflicts;
}

Result<std::vector<std::string>> check_remote_conflicts(AppState& state, const Uuid& profile_id,
                                                        const std::string& bucket, const std::string& prefix,
                                                        const std::vector<std::string>& paths) {
  const S3Handle handle = TRY(handle_for_bucket(state, profile_id, bucket));
  if (!state.grants) return fail(transfers_unavailable_error());
  return remote_conflicts_with(handle, *state.grants, bucket, prefix, paths);
}

Result<std::vector<std::string>> check_local_conflicts(AppState& state, const std::string& dest_dir,
                                                       const std::vector<std::string>& keys) {
  if (!state.grants) return fail(transfers_unavailable_error());
  const std::filesystem::path folder = TRY(state.grants->check_download_path(std::filesystem::path(dest_dir)));
  std::vector<std::string> conflicts;
  for (const std::string& key : keys) {
    // Folders in the key play no part: "a/x.txt" and "b/x.txt" share one target, and both are
    // listed if it exists.
    auto target = key_to_local_path(folder, key_name(key));
    if (!target) continue;  // a name that cannot be mapped is passed over
    std::error_code ec;
    if (std::filesystem::exists(*target, ec) && !ec) conflicts.push_back(key);  // unreadable counts as absent
  }
  return conflicts;
}

namespace {

struct CheckLocalConflictsArgs {
  std::string dest_dir;
  std::vector<std::string> keys;
  template <class F>
  void fields(F& f) {
    f("destDir", dest_dir);
    f("keys", keys);
  }
};

}  // namespace

// A failed check leaves the handler through TRY as an error; finding no conflict is a success with
// an empty list.
void register_transfer_conflict_commands(CommandTable& table) {
  table.add<PathsToPrefixArgs>("check_remote_conflicts", shape::array("string"),
                                      [](AppState& state, const PathsToPrefixArgs& a) -> CommandOutcome {
    auto conflicts = TRY(check_remote_conflicts(state, a.profile_id, a.bucket, a.prefix, a.paths));
    return json_answer(json_write(conflicts));
  });
  table.add<CheckLocalConflictsArgs>("check_local_conflicts", shape::array("string"),
                                     [](AppState& state, const CheckLocalConflictsArgs& a) -> CommandOutcome {
    auto conflicts = TRY(check_local_conflicts(state, a.dest_dir, a.keys));
    return json_answer(json_write(conflicts));
  });
}

}  // namespace ostrel::commands
