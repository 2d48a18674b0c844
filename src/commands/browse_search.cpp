#include "commands/browse_search.hpp"

#include "aws/errors.hpp"
#include "aws/listing.hpp"
#include "commands/browse_common.hpp"
#include "core/unicode.hpp"
#include "model/keys.hpp"
#include "platform/runtime/cancel_registry.hpp"

namespace ostrel::commands {

using core::AppError;
using core::error_code_wire_name;
using core::ErrorCode;
using core::fail;
using core::new_app_error;
using core::Result;
using core::trim_unicode_whitespace;
using core::unicode_lower;

using aws::list_prefix_page;
using aws::ListingWalk;
using aws::ObjectEntry;
using aws::S3Handle;
using aws::to_object_entry;
using aws::write_object_entries;


std::string_view search_match_part(std::string_view key, std::string_view prefix) {
  return key.starts_with(prefix) ? key.substr(prefix.size()) : key;
}

bool search_matches(std::string_view key, std::string_view prefix, std::string_view needle) {
  return unicode_lower(search_match_part(key, prefix)).find(needle) != std::string::npos;
}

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

void run_search(const S3Handle& handle, const std::string& bucket, const std::string& prefix,
                const std::string& search_id, const std::string& needle, const CancelToken& cancel,
                const BatchSink& sink) {
  std::uint64_t scanned = 0;
  std::uint64_t reported = 0;
  bool limit = false;
  std::optional<std::string> token;
  ListingWalk walk;
  std::optional<AppError> failure;
  std::size_t left_out = 0;
  for (;;) {
    auto page = list_prefix_page(handle, bucket, prefix, token, cancel);
    if (!page) {
      if (page.error().code != ErrorCode::Cancelled) failure = std::move(page).error();
      break;
    }
    SearchBatch batch;
    batch.searchId = search_id;
    const std::size_t listed = page->contents.size();
    scanned += listed;
    // Counted as scanned, never answered as a match.
    left_out += leave_out_non_utf8_keys(*page);
    std::uint64_t allowance = MAX_SEARCH_MATCHES - reported;
    for (const auto& o : page->contents) {
      if (allowance == 0) break;
      ObjectEntry e = to_object_entry(o);
      if (search_matches(e.key, prefix, needle)) {
        batch.matches.push_back(std::move(e));
        --allowance;
      }
    }
    reported += batch.matches.size();
    limit = reported >= MAX_SEARCH_MATCHES;
    batch.scanned = scanned;
    batch.limitReached = limit;
    sink(batch);
    if (limit) break;
    if (!page->is_truncated.value_or(false) || !page->next_continuation_token) break;
    // A walk cut short is a failed search, never a complete one.
    if (auto going = walk.follow(listed, *page->next_continuation_token); !going) {
      failure = std::move(going).error();
      break;
    }
    token = std::move(page->next_continuation_token);
  }
  log_left_out_keys(left_out, bucket);
  SearchBatch last;
  last.searchId = search_id;
  last.scanned = scanned;
  last.done = true;
  last.limitReached = limit;
  last.error = std::move(failure);
  sink(last);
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

Result<std::vector<PrefixSummary>> summarize_prefixes_with(const S3Handle& handle, const std::string& bucket,
                                                           const std::vector<std::string>& prefixes,
                                                           const CancelToken& cancel) {
  std::vector<PrefixSummary> out;
  out.reserve(prefixes.size());
  for (const auto& given : prefixes) {
    PrefixSummary s;
    s.prefix = model::prefix_folder_form(given);
    std::optional<std::string> token;
    ListingWalk walk;
    for (;;) {
      auto page = TRY(list_prefix_page(handle, bucket, s.prefix, token, cancel));
      for (const auto& o : page.contents) {
        const ObjectEntry e = to_object_entry(o);
        ++s.objects;
        s.bytes += static_cast<std::uint64_t>(e.size);
      }
      if (s.objects >= MAX_SUMMARY_OBJECTS) {
        s.truncated = true;
        break;
      }
      if (!page.is_truncated.value_or(false) || !page.next_continuation_token) break;
      // A partial size is never answered as complete.
      TRY_VOID(walk.follow(page.contents.size(), *page.next_continuation_token));
      token = std::move(page.next_continuation_token);
    }
    out.push_back(std::move(s));
  }
  return out;
}

void register_search_commands(CommandTable& table) {
  table.add("search_objects", [](AppState& state, const Args& args) -> CommandOutcome {
    const Uuid profile_id = ARG(args.required<Uuid>("profileId"));
    const std::string bucket = ARG(args.required<std::string>("bucket"));
    const std::string prefix = ARG(args.required<std::string>("prefix"));
    const std::string query = ARG(args.required<std::string>("query"));
    const std::string search_id = ARG(args.required<std::string>("searchId"));
    std::shared_ptr<Channel> channel = ARG(args.channel("onBatch"));

    const std::string_view trimmed = trim_unicode_whitespace(query);
    if (trimmed.empty()) {
      return std::unexpected(new_app_error(ErrorCode::InvalidInput, "Enter something to search for."));
    }
    S3Handle handle = TRY(handle_for_bucket(state, profile_id, bucket));
    if (!state.searches) return std::unexpected(new_app_error(ErrorCode::Internal, "Search is not available."));

    const CancelToken token;
    state.searches->cancel_all_and_insert(search_id, token);
    const std::string needle = unicode_lower(trimmed);
    run_search(handle, bucket, prefix, search_id, needle, token, [&](const SearchBatch& batch) {
      try {
        channel->send(search_batch_json(batch));
      } catch (...) {
        // A batch that cannot be delivered is dropped; the search goes on.
      }
    });
    // A newer search registered under the same id stays cancellable.
    state.searches->remove_if_same(search_id, token);
    return null_answer();
  });

  table.add("cancel_search", [](AppState& state, const Args& args) -> CommandOutcome {
    const std::string search_id = ARG(args.required<std::string>("searchId"));
    if (state.searches) state.searches->cancel(search_id);
    return null_answer();
  });

  table.add("summarize_prefixes", [](AppState& state, const Args& args) -> CommandOutcome {
    const Uuid profile_id = ARG(args.required<Uuid>("profileId"));
    const std::string bucket = ARG(args.required<std::string>("bucket"));
    const std::vector<std::string> prefixes = ARG(args.required<std::vector<std::string>>("prefixes"));
    const std::string scan_id = ARG(args.required<std::string>("scanId"));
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
    const std::string scan_id = ARG(args.required<std::string>("scanId"));
    if (state.scans) state.scans->cancel(scan_id);
    return null_answer();
  });
}

}  // namespace ostrel::commands
