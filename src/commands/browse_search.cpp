/*
 * Streams the matches of a key search to the page in numbered batches and answers size summaries
 * of prefixes. The search_objects handler stays inside run_search until the walk ends: each batch
 * goes to a SearchBatchGate, which sends it or merges it into the one waiting, and finish flushes
 * the rest. Acknowledgements and cancellation therefore have to arrive on other threads, and they
 * find the search through the RunningSearches table in the application state, by the page's id.
 * Summaries stream nothing, so only a cancellation token is registered for them.
 */
#include "commands/browse_search.hpp"

#include <memory>
#include <stop_token>

#include "commands/browse_common.hpp"
#include "core/unicode.hpp"
#include "platform/runtime/cancel_registry.hpp"
#include "transfers/records.hpp"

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

Json search_batch_shape() {
  return shape::record("SearchBatch", {{"searchId", "string"},
                                       {"matches", shape::array(aws::object_entry_shape())},
                                       {"scanned", "integer"},
                                       {"done", "boolean"},
                                       {"limitReached", "boolean"},
                                       {"error", shape::nullable(transfers::app_error_record_shape())},
                                       {"seq", "integer"}});
}

// Leaves out `seq`, which search_batch_shape declares: the number exists only once the gate sends,
// so the send callback in search_objects adds it.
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

// Batches merged while waiting share the one number drawn here. The callback runs with m_ held, so
// it must not call back into this gate: the mutex is not recursive.
void SearchBatchGate::send_locked(const SearchBatch& batch) {
  // Under the lock: batches go out in the order they were made.
  send_(batch, acks_.sent(now_()));
}

void SearchBatchGate::offer(const SearchBatch& batch) {
  std::lock_guard lock(m_);
  if (!waiting_) {
    waiting_ = batch;
  } else {
    // Matches are appended but `scanned` is replaced, because it is a running total. Two batches
    // of 5 and 2 matches with scanned 2000 and 3000 leave as one batch of 7 matches with scanned
    // 3000.
    SearchBatch& w = *waiting_;
    w.matches.insert(w.matches.end(), batch.matches.begin(), batch.matches.end());
    w.scanned = batch.scanned;
    w.done = batch.done;
    w.limitReached = batch.limitReached;
    // A later batch without an error must not blank one that is still waiting to be sent.
    if (batch.error) w.error = batch.error;
  }
  // The batch was merged first, so even with the gate open the older matches go out ahead of the
  // new ones. With the gate closed it stays in waiting_ until an acknowledgement, a later offer or
  // finish sends it.
  if (!acks_.open(now_())) return;
  send_locked(*waiting_);
  waiting_.reset();
}

void SearchBatchGate::ack(std::uint64_t seq) {
  std::lock_guard lock(m_);
  if (!acks_.ack(seq)) return;
  // Sent from here rather than at the next offer, since a search with few matches may not offer
  // again for a long time.
  if (waiting_) {
    send_locked(*waiting_);
    waiting_.reset();
  }
  // Wakes finish, which may be waiting for waiting_ to become empty.
  cv_.notify_all();
}

void SearchBatchGate::finish(const CancelToken& cancel) {
  std::unique_lock lock(m_);
  while (waiting_ && !cancel.is_cancelled()) {
    // Worked out anew each round: if the gate opens 11 seconds from now, the wait lasts at most 11
    // seconds, and the next round finds no time left and breaks. The wait releases m_, which is
    // what lets ack in.
    const auto opens = acks_.opens_at();
    if (!opens) break;
    const auto left = *opens - now_();
    if (left <= Clock::duration::zero()) break;
    cv_.wait_for(lock, cancel.stop_token(), left, [&] { return !waiting_; });
  }
  // Reached with a batch left after a cancel or the backstop; neither drops it.
  if (waiting_) {
    send_locked(*waiting_);
    waiting_.reset();
  }
}

// Cancelling, clearing and inserting happen under one lock, so no other thread sees a
// half-replaced table. A search removed here still runs on its own copies of token and gate until
// it notices the cancel.
void RunningSearches::cancel_all_and_insert(const std::string& id, Entry entry) {
  std::lock_guard lock(m_);
  for (auto& [_, e] : entries_) e.token.cancel();
  entries_.clear();
  entries_.emplace(id, std::move(entry));
}

// Once the entry is gone, acknowledgements no longer reach the gate; the cancelled token is what
// ends the wait in finish.
bool RunningSearches::cancel(std::string_view id) {
  std::lock_guard lock(m_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  it->second.token.cancel();
  entries_.erase(it);
  return true;
}

// Does not cancel the token, as the caller has already ended. If search A under "s1" was replaced
// by B under the same id, A's token no longer matches and B's entry stays.
bool RunningSearches::remove_if_same(std::string_view id, const CancelToken& token) {
  std::lock_guard lock(m_);
  auto it = entries_.find(id);
  if (it == entries_.end() || !(it->second.token == token)) return false;
  entries_.erase(it);
  return true;
}

std::optional<RunningSearches::Entry> RunningSearches::get(std::string_view id) const {
  std::lock_guard lock(m_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  // A copy, so the shared gate outlives the lock even if the search ends meanwhile, and the caller
  // can acknowledge without holding up the table.
  return it->second;
}

std::size_t RunningSearches::size() const {
  std::lock_guard lock(m_);
  return entries_.size();
}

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

namespace {

struct SearchObjectsArgs {
  Uuid profile_id;
  std::string bucket;
  std::string prefix;
  std::string query;
  std::string search_id;
  std::shared_ptr<Channel> on_batch;
  template <class F>
  void fields(F& f) {
    f("profileId", profile_id);
    f("bucket", bucket);
    f("prefix", prefix);
    f("query", query);
    f("searchId", search_id);
    f("onBatch", on_batch, search_batch_shape());
  }
};

struct AckSearchBatchArgs {
  std::string search_id;
  std::uint64_t seq = 0;
  template <class F>
  void fields(F& f) {
    f("searchId", search_id);
    f("seq", seq);
  }
};

struct CancelSearchArgs {
  std::string search_id;
  template <class F>
  void fields(F& f) {
    f("searchId", search_id);
  }
};

struct SummarizePrefixesArgs {
  Uuid profile_id;
  std::string bucket;
  std::vector<std::string> prefixes;
  std::string scan_id;
  template <class F>
  void fields(F& f) {
    f("profileId", profile_id);
    f("bucket", bucket);
    f("prefixes", prefixes);
    f("scanId", scan_id);
  }
};

struct CancelScanArgs {
  std::string scan_id;
  template <class F>
  void fields(F& f) {
    f("scanId", scan_id);
  }
};

Json prefix_summaries_shape() {
  return shape::array(shape::record(
      "PrefixSummary", {{"prefix", "string"}, {"objects", "integer"}, {"bytes", "integer"}, {"truncated", "boolean"}}));
}

}  // namespace

void register_search_commands(CommandTable& table) {
  table.add<SearchObjectsArgs>("search_objects", "null",
                               [](AppState& state, const SearchObjectsArgs& a) -> CommandOutcome {
    const Uuid& profile_id = a.profile_id;
    const std::string& bucket = a.bucket;
    const std::string& prefix = a.prefix;
    const std::string& query = a.query;
    const std::string& search_id = a.search_id;
    const std::shared_ptr<Channel>& channel = a.on_batch;

    const std::string_view trimmed = trim_unicode_whitespace(query);
    if (trimmed.empty()) {
      return std::unexpected(new_app_error(ErrorCode::InvalidInput, "Enter something to search for."));
    }
    S3Handle handle = TRY(handle_for_bucket(state, profile_id, bucket));
    if (!state.searches) return std::unexpected(new_app_error(ErrorCode::Internal, "Search is not available."));

    const CancelToken token;
    // The needle reaches run_search trimmed and lowercased: " Report " is searched as "report".
    const std::string needle = unicode_lower(trimmed);
    // The channel is captured by value because an acknowledgement on another thread can keep the
    // gate alive past the end of this handler.
    auto gate = std::make_shared<SearchBatchGate>([channel](const SearchBatch& batch, std::uint64_t seq) {
      try {
        Json out = search_batch_json(batch);
        out["seq"] = seq;
        channel->send(out);
      } catch (...) {
        // A batch that cannot be delivered is dropped; the search goes on.
      }
    });
    // Registered before the search starts, so its first batch can already be acknowledged or the
    // search cancelled. Coming after the checks above, it also means that a refused query leaves
    // the running search alone.
    state.searches->cancel_all_and_insert(search_id, {token, gate});
    run_search(handle, bucket, prefix, search_id, needle, token, [&](const SearchBatch& batch) { gate->offer(batch); });
    // Has to come before the removal below: while this waits, ack_search_batch must still find the
    // gate in the table.
    gate->finish(token);
    // A newer search registered under the same id stays cancellable.
    state.searches->remove_if_same(search_id, token);
    return null_answer();
  });

  table.add<AckSearchBatchArgs>("ack_search_batch", "null",
                                [](AppState& state, const AckSearchBatchArgs& a) -> CommandOutcome {
    if (!state.searches) return null_answer();
    // A late acknowledgement, for a search that has ended or been replaced, finds no entry and is
    // ignored rather than failed.
    if (auto running = state.searches->get(a.search_id)) running->gate->ack(a.seq);
    return null_answer();
  });

  table.add<CancelSearchArgs>("cancel_search", "null",
                              [](AppState& state, const CancelSearchArgs& a) -> CommandOutcome {
    if (state.searches) state.searches->cancel(a.search_id);
    return null_answer();
  });

  table.add<SummarizePrefixesArgs>("summarize_prefixes", prefix_summaries_shape(),
                                   [](AppState& state, const SummarizePrefixesArgs& a) -> CommandOutcome {
    const std::string& scan_id = a.scan_id;
    S3Handle handle = TRY(handle_for_bucket(state, a.profile_id, a.bucket));
    if (!state.scans) return std::unexpected(new_app_error(ErrorCode::Internal, "Folder summaries are not available."));

    const CancelToken token;
    state.scans->insert(scan_id, token);
    auto summaries = summarize_prefixes_with(handle, a.bucket, a.prefixes, token);
    // Taken out before the outcome is examined, so a failed summary leaves no entry behind.
    state.scans->remove_if_same(scan_id, token);
    if (!summaries) return std::unexpected(std::move(summaries).error());
    return json_answer(prefix_summaries_json(*summaries));
  });

  table.add<CancelScanArgs>("cancel_scan", "null", [](AppState& state, const CancelScanArgs& a) -> CommandOutcome {
    if (state.scans) state.scans->cancel(a.scan_id);
    return null_answer();
  });
}

}  // namespace ostrel::commands
