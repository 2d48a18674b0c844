// The commands of key search (streamed batches through the onBatch channel, each acknowledged by
// the page with ack_search_batch naming its seq) and prefix size summaries (aws/search.hpp walks
// the keys); both can be cancelled under an id the page chose.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aws/search.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/runtime/ack_gate.hpp"
#include "platform/runtime/cancel.hpp"

namespace ostrel::commands {

using core::AppError;

class CommandTable;

Json search_batch_json(const aws::SearchBatch& batch);
// The message of the search channel: a batch with the number its acknowledgement names.
Json search_batch_shape();
// Writes `error`: the error record {code, message, detail (when present), retryable}, or null.
void write_error_field(Json& object, const std::optional<AppError>& error);
Json prefix_summaries_json(const std::vector<aws::PrefixSummary>& summaries);

// How long a search's batch may stay unacknowledged before the next one goes out anyway.
inline constexpr std::chrono::seconds kSearchAckWait{15};

// One search's batches on their way to the page through an AckGate: each carries its number
// `seq`, which the page's acknowledgement names; the batches found while one is awaited are merged
// into the next (their matches in order, the latest counts, end and error). Every member may be
// called from any thread.
class SearchBatchGate {
 public:
  using Clock = AckGate::Clock;
  using Send = std::function<void(const aws::SearchBatch&, std::uint64_t seq)>;
  explicit SearchBatchGate(Send send, Clock::duration backstop = kSearchAckWait,
                           std::function<Clock::time_point()> now = Clock::now)
      : send_(std::move(send)), now_(std::move(now)), acks_(backstop) {}
  // Sends the batch (after what waits) when the gate is open, else merges it into the waiting one.
  void offer(const aws::SearchBatch& batch);
  // The page took batch `seq` in: the waiting one, if any, goes out now.
  void ack(std::uint64_t seq);
  // After the last offer: waits until nothing waits (the page acknowledged), the token is
  // cancelled or the backstop passed, then sends what still waits.
  void finish(const CancelToken& cancel);

 private:
  void send_locked(const aws::SearchBatch& batch);  // m_ held

  Send send_;
  std::function<Clock::time_point()> now_;
  std::mutex m_;
  std::condition_variable_any cv_;
  AckGate acks_;
  std::optional<aws::SearchBatch> waiting_;
};

// The searches running now by the id the page chose: each one's cancellation token and batch
// gate. One mutex over the table; tokens are cancelled while it is held.
class RunningSearches {
 public:
  struct Entry {
    CancelToken token;
    std::shared_ptr<SearchBatchGate> gate;
  };
  // Cancels and removes every search, then registers `entry` under id.
  void cancel_all_and_insert(const std::string& id, Entry entry);
  // Removes the search under id and cancels it. False when there was none.
  bool cancel(std::string_view id);
  // Removes the search under id only while it still holds this token (not a later one).
  bool remove_if_same(std::string_view id, const CancelToken& token);
  std::optional<Entry> get(std::string_view id) const;
  std::size_t size() const;

 private:
  mutable std::mutex m_;
  std::map<std::string, Entry, std::less<>> entries_;
};

void register_search_commands(CommandTable& table);

}  // namespace ostrel::commands
