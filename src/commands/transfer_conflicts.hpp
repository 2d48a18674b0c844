// Conflict checks before an upload or a download whose policy is "ask": which selected local
// paths already exist in the bucket under the destination prefix, and which selected keys
// already exist as files or folders in the local destination folder.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "aws/client.hpp"
#include "commands/dispatch.hpp"
#include "core/error.hpp"
#include "platform/base/uuid.hpp"

namespace ostrel::security {
class PathGrants;
}  // namespace ostrel::security

namespace ostrel::commands {

using core::Result;

// Existence requests of one remote check in flight at once.
inline constexpr std::size_t kRemoteConflictChecksAtOnce = 16;

// The members of `paths` (as sent, in order) whose destination exists: a file as the object
// prefix/name, a folder as anything stored under prefix/name/. Every path is examined; the first
// path in order whose grant check or request fails decides the error.
Result<std::vector<std::string>> remote_conflicts_with(const aws::S3Handle& handle, const security::PathGrants& grants,
                                                       const std::string& bucket, const std::string& prefix,
                                                       const std::vector<std::string>& paths);
Result<std::vector<std::string>> check_remote_conflicts(AppState& state, const Uuid& profile_id,
                                                        const std::string& bucket, const std::string& prefix,
                                                        const std::vector<std::string>& paths);

// The members of `keys` (as sent, in order) whose local target (the sanitized last segment in the
// granted destination folder) exists, file or folder alike.
Result<std::vector<std::string>> check_local_conflicts(AppState& state, const std::string& dest_dir,
                                                       const std::vector<std::string>& keys);

void register_transfer_conflict_commands(CommandTable& table);

}  // namespace ostrel::commands
