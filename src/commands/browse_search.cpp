#include "commands/browse_search.hpp"

#include <memory>
#include <stop_token>
#include <unordered_map>

#include "commands/browse_common.hpp"
#include "core/unicode.hpp"
#include "platform/runtime/cancel_registry.hpp"

namespace ostrel::commands {

using core::AppError;
using core::error_code_wire_name;
using core::ErrorCode;
using core::new_app_error;
using core::trim_unicode_whitespace;
using core::unicode_lower;

using aws::PrefixSummary;
using aws::run_search;
using aws::S3Handle;
using aws::SearchBatch;
using aws::summarize_prefixes_with;
using aws::write_object_entries;

void write_error_field(Json& object, const std::optional<AppError>& error) {
  if (!error) {
    object["error"] = nullptr;
    return;
  }
  Json e = Json::object();
  e["code"] = std::string(error_code_wire_name(error->code));
  e["message"] = error->message;
  if (error->detail) e["detail"] = *error->detail;
  e["retryable"] = error->retryable;
  object["error"] = std::move(e);
}

Json search_batch_json(const SearchBatch& b) {
  Json out = Json::object();
  out["searchId"] = b.searchId;
  write_object_entries(out, "matches", b.matches);
  out["scanned"] = b.scanned;
  out["done"] = b.done;
  out["limitReached"] = b.limitReached;
  write_error_field(out, b.error);
  return out;
}

void SearchBatchGate::offer(const SearchBatch& batch) {
  std::lock_guard lock(m_);
  if (!in_flight_) {
    in_flight_ = true;
    send_(batch);  // under the lock: batches go out in the order they were made
    return;
  }
  if (!waiting_) {
    waiting_ = batch;
    return;
  }
  SearchBatch& w = *waiting_;
  w.matches.insert(w.matches.end(), batch.matches.begin(), batch.matches.end());
  w.scanned = batch.scanned;
  w.done = batch.done;
  w.limitReached = batch.limitReached;
  if (batch.error) w.error = batch.error;
}

void SearchBatchGate::ack() {
  std::lock_guard lock(m_);
  if (waiting_) {
    send_(*waiting_);
    waiting_.reset();
  } else {
    in_flight_ = false;
  }
  cv_.notify_all();
}

void SearchBatchGate::finish(const CancelToken& cancel, std::chrono::milliseconds wait) {
  std::unique_lock lock(m_);
  cv_.wait_for(lock, cancel.stop_token(), wait, [&] { return !waiting_; });
  if (waiting_) {
    send_(*waiting_);
    waiting_.reset();
  }
}

namespace {

// The gates of the searches running now, by search id (the newest search of an id), for their
// acknowledgements.
struct SearchGates {
  std::mutex m;
  std::unordered_map<std::string, std::shared_ptr<SearchBatchGate>> gates;

  std::shared_ptr<SearchBatchGate> find(const std::string& id) {
    std::lock_guard lock(m);
    auto it = gates.find(id);
    return it == gates.end() ? nullptr : it->second;
  }
};
SearchGates& search_gates() {
  static SearchGates g;
  return g;
}

// Holds a search's gate in the table while the search runs.
class GateEntry {
 public:
  GateEntry(std::string id, std::shared_ptr<SearchBatchGate> gate) : id_(std::move(id)), gate_(std::move(gate)) {
    std::lock_guard lock(search_gates().m);
    search_gates().gates[id_] = gate_;
  }
  ~GateEntry() {
    std::lock_guard lock(search_gates().m);
    auto it = search_gates().gates.find(id_);
    if (it != search_gates().gates.end() && it->second == gate_) search_gates().gates.erase(it);
  }
  GateEntry(const GateEntry&) = delete;
  GateEntry& operator=(const GateEntry&) = delete;

 private:
  std::string id_;
  std::shared_ptr<SearchBatchGate> gate_;
};

}  // namespace

Json prefix_summaries_json(const std::vector<PrefixSummary>& summaries) {
  Json out = Json::array();
  for (const auto& s : summaries) {
    Json e = Json::object();
    e["prefix"] = s.prefix;
    e["objects"] = s.objects;
    e["bytes"] = s.bytes;
    e["truncated"] = s.truncated;
    out.push_back(std::move(e));
  }
  return out;
}

void register_search_commands(CommandTable& table) {
  table.add("search_objects", [](AppState& state, const Args& args) -> CommandOutcome {
    const Uuid profile_id = TRY(args.required<Uuid>("profileId"));
    const std::string bucket = TRY(args.required<std::string>("bucket"));
    const std::string prefix = TRY(args.required<std::string>("prefix"));
    const std::string query = TRY(args.required<std::string>("query"));
    const std::string search_id = TRY(args.required<std::string>("searchId"));
    std::shared_ptr<Channel> channel = TRY(args.channel("onBatch"));

    const std::string_view trimmed = trim_unicode_whitespace(query);
    if (trimmed.empty()) {
      return std::unexpected(new_app_error(ErrorCode::InvalidInput, "Enter something to search for."));
    }
    S3Handle handle = TRY(handle_for_bucket(state, profile_id, bucket));
    if (!state.searches) return std::unexpected(new_app_error(ErrorCode::Internal, "Search is not available."));

    const CancelToken token;
    state.searches->cancel_all_and_insert(search_id, token);
    const std::string needle = unicode_lower(trimmed);
    auto gate = std::make_shared<SearchBatchGate>([channel](const SearchBatch& batch) {
      try {
        channel->send(search_batch_json(batch));
      } catch (...) {
        // A batch that cannot be delivered is dropped; the search goes on.
      }
    });
    {
      const GateEntry entry(search_id, gate);
      run_search(handle, bucket, prefix, search_id, needle, token, [&](const SearchBatch& batch) { gate->offer(batch); });
      gate->finish(token, kSearchAckWait);
    }
    // A newer search registered under the same id stays cancellable.
    state.searches->remove_if_same(search_id, token);
    return null_answer();
  });

  table.add("ack_search_batch", [](AppState&, const Args& args) -> CommandOutcome {
    const std::string search_id = TRY(args.required<std::string>("searchId"));
    if (auto gate = search_gates().find(search_id)) gate->ack();
    return null_answer();
  });

  table.add("cancel_search", [](AppState& state, const Args& args) -> CommandOutcome {
    const std::string search_id = TRY(args.required<std::string>("searchId"));
    if (state.searches) state.searches->cancel(search_id);
    return null_answer();
  });

  table.add("summarize_prefixes", [](AppState& state, const Args& args) -> CommandOutcome {
    const Uuid profile_id = TRY(args.required<Uuid>("profileId"));
    const std::string bucket = TRY(args.required<std::string>("bucket"));
    const std::vector<std::string> prefixes = TRY(args.required<std::vector<std::string>>("prefixes"));
    const std::string scan_id = TRY(args.required<std::string>("scanId"));
    S3Handle handle = TRY(handle_for_bucket(state, profile_id, bucket));
    if (!state.scans) return std::unexpected(new_app_error(ErrorCode::Internal, "Folder summaries are not available."));

    const CancelToken token;
    state.scans->insert(scan_id, token);
    auto summaries = summarize_prefixes_with(handle, bucket, prefixes, token);
    state.scans->remove_if_same(scan_id, token);
    if (!summaries) return std::unexpected(std::move(summaries).error());
    return json_answer(prefix_summaries_json(*summaries));
  });

  table.add("cancel_scan", [](AppState& state, const Args& args) -> CommandOutcome {
    const std::string scan_id = TRY(args.required<std::string>("scanId"));
    if (state.scans) state.scans->cancel(scan_id);
    return null_answer();
  });
}

}  // namespace ostrel::commands
