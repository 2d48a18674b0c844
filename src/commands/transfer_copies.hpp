// The server-side transfer commands: enqueue_copy (copy or move a selection into a folder),
// enqueue_rename (one object or folder gets a new name in its own folder) and enqueue_delete (one
// job for a selection of keys and folder prefixes, after the typed bucket confirmation).
#pragma once

#include <string>
#include <vector>

#include "commands/dispatch.hpp"
#include "core/error.hpp"
#include "platform/base/uuid.hpp"
#include "transfers/job.hpp"
#include "transfers/planning.hpp"

namespace ostrel::commands {

using transfers::CopyMode;
using transfers::RemoteConflictAction;
using transfers::RemoteItem;

using core::Result;

// The argument of enqueue_copy: an object (unlisted keys ignored) or an array of the fields in
// this order; confirmCrossBucket is optional and false by default.
struct CopyArgs {
  Uuid profile_id;
  std::string src_bucket;
  std::vector<RemoteItem> items;
  std::string dst_bucket;
  std::string dst_prefix;
  CopyMode mode = CopyMode::Copy;
  RemoteConflictAction conflict = RemoteConflictAction::Overwrite;
  bool confirm_cross_bucket = false;
};

}  // namespace ostrel::commands

namespace ostrel {

template <>
struct JsonCodec<commands::CopyArgs> {
  static std::expected<commands::CopyArgs, std::string> read(const Json& v);
};
template <>
struct JsonShape<commands::CopyArgs> {
  static Json shape();
};

}  // namespace ostrel

namespace ostrel::commands {

Result<Uuid> enqueue_copy(AppState& state, CopyArgs args);
// Checks the new name and that nothing exists under the new key, then queues the move (a folder:
// a planned batch of moves onto the new prefix).
Result<Uuid> enqueue_rename(AppState& state, const Uuid& profile_id, const std::string& bucket, const std::string& key,
                            std::uint64_t size, const std::string& new_name);
// The delete job's id (the job has no batch).
Result<Uuid> enqueue_delete(AppState& state, const Uuid& profile_id, const std::string& bucket,
                            const std::vector<std::string>& keys, const std::vector<std::string>& prefixes,
                            const std::string& confirmed_bucket);

void register_transfer_copy_commands(CommandTable& table);

}  // namespace ostrel::commands
