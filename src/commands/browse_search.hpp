// The commands of key search (streamed batches through the onBatch channel, each acknowledged by
// the page with ack_search_batch) and prefix size summaries (aws/search.hpp walks the keys); both
// can be cancelled under an id the page chose.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "aws/search.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/runtime/cancel.hpp"

namespace ostrel::commands {

using core::AppError;

class CommandTable;

Json search_batch_json(const aws::SearchBatch& batch);
// Writes `error`: the error record {code, message, detail (when present), retryable}, or null.
void write_error_field(Json& object, const std::optional<AppError>& error);
Json prefix_summaries_json(const std::vector<aws::PrefixSummary>& summaries);

// One search's batches on their way to the page: at most one is unacknowledged at a time; the
// batches found meanwhile are merged into the next one (their matches in order, the latest
// counts, end and error). Every member may be called from any thread.
class SearchBatchGate {
 public:
  using Send = std::function<void(const aws::SearchBatch&)>;
  explicit SearchBatchGate(Send send) : send_(std::move(send)) {}
  // Sends the batch now when nothing is unacknowledged, else merges it into the waiting one.
  void offer(const aws::SearchBatch& batch);
  // The page took the last batch in: the waiting one, if any, goes out now.
  void ack();
  // After the last offer: waits until nothing waits (the page acknowledged), the token is
  // cancelled or `wait` passed, then sends what still waits.
  void finish(const CancelToken& cancel, std::chrono::milliseconds wait);

 private:
  Send send_;
  std::mutex m_;
  std::condition_variable_any cv_;
  bool in_flight_ = false;
  std::optional<aws::SearchBatch> waiting_;
};

// How long the last batch of a search waits for the page's acknowledgement of the one before.
inline constexpr std::chrono::seconds kSearchAckWait{15};

void register_search_commands(CommandTable& table);

}  // namespace ostrel::commands
