// What the other areas ask of the transfer manager. AppState holds the manager through this
// interface; the transfer manager implements it and tests use a fake.
//
// Every operation may be called from any task thread and takes only the manager's own short
// locks: callers must not hold the database lock (or any other application lock) meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "storage/settings.hpp"

namespace ostrel::transfers {

using storage::TransferSettings;

class TransferControl {
 public:
  virtual ~TransferControl() = default;

  // Clamps the settings (concurrency and partConcurrency 1..16, multipartThresholdMib 5..5120,
  // partSizeMib 5..512, maxRetries at most 10), replaces the working copy under the manager's
  // settings lock and wakes the scheduler, so a raised concurrency starts queued jobs at once.
  virtual void apply_transfer_settings(const TransferSettings& settings) = 0;

  // A copy of the clamped working settings (the browsing commands take the copy part size here).
  virtual TransferSettings current_settings() const = 0;

  // Removes completed, cancelled and skipped transfers (and failed ones when include_failed)
  // and reports their ids as removed in the next transfer event. Queued, running and retrying
  // transfers stay.
  virtual void clear_finished(bool include_failed) = 0;

  // Transfers queued, running, and folder batches still being planned: the quit guard holds the
  // window open while this is non-zero.
  virtual std::uint64_t pending_count() const = 0;

  // True when a transfer in status running works on this bucket and key (compared byte for
  // byte, whatever its kind or profile): abort_multipart_upload refuses to abort its upload.
  // Queued and retrying transfers do not count.
  virtual bool has_running_transfer(std::string_view bucket, std::string_view key) const = 0;

  // Cancels every transfer and every planning batch: partial downloads are removed and
  // incomplete multipart uploads aborted by the jobs themselves.
  virtual void cancel_all() = 0;

  // Waits until no transfer is running or being planned, at most `timeout`; true when idle.
  virtual bool wait_until_idle(std::chrono::milliseconds timeout) = 0;

  // Cancels the shutdown token: the scheduler and the ticker end for good (no queued job starts,
  // no transfer event is sent afterwards). A fake without them has nothing to stop.
  virtual void shutdown() {}
};

}  // namespace ostrel::transfers
