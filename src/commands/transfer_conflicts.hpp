// Conflict checks before a download whose policy is "ask": which selected keys already exist as
// files or folders in the local destination folder.
#pragma once

#include <string>
#include <vector>

#include "commands/dispatch.hpp"
#include "core/error.hpp"

namespace ostrel {

// The members of `keys` (as sent, in order) whose local target (the sanitized last segment in the
// granted destination folder) exists, file or folder alike.
Result<std::vector<std::string>> check_local_conflicts(AppState& state, const std::string& dest_dir,
                                                       const std::vector<std::string>& keys);

void register_transfer_conflict_commands(CommandTable& table);

}  // namespace ostrel
