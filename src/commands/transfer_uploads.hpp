// The upload commands: enqueue_uploads (admit, scan, queue as one batch) and the two pickers
// that grant what the user chose.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "commands/dispatch.hpp"
#include "core/error.hpp"
#include "platform/base/uuid.hpp"
#include "transfers/job.hpp"
#include "transfers/scan.hpp"

namespace ostrel::commands {

using transfers::RemoteConflictAction;
using transfers::UploadStats;

using core::Result;

struct EnqueueUploadsResult {
  Uuid batch_id;
  UploadStats stats;
};

// Admits every path through the upload grants (the first failure answers), scans the selection on
// the blocking pool and queues all of it as one batch.
Result<EnqueueUploadsResult> enqueue_uploads(AppState& state, const Uuid& profile_id, const std::string& bucket,
                                             const std::string& prefix, const std::vector<std::string>& paths,
                                             RemoteConflictAction conflict);

void register_transfer_upload_commands(CommandTable& table);

}  // namespace ostrel::commands
