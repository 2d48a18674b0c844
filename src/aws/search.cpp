/*
 * Searches the keys below a prefix and adds up object counts and sizes, both as callbacks handed
 * to walk_prefix. The callback sees one page at a time, updates totals held in the calling
 * function and tells the walk whether to go on. run_search reports through its sink, page by page
 * and once more at the end, while summarize_prefixes_with returns its totals only when every walk
 * has succeeded.
 */
#include "aws/search.hpp"

#include "core/unicode.hpp"
#include "model/keys.hpp"

namespace ostrel::aws {

using core::ErrorCode;
using core::unicode_lower;

std::string_view search_match_part(std::string_view key, std::string_view prefix) {
  // With prefix "photos/" the key "photos/cat.jpg" is matched as "cat.jpg", so searching for
  // "photos" does not hit every key of that folder.
  return key.starts_with(prefix) ? key.substr(prefix.size()) : key;
}

bool search_matches(std::string_view key, std::string_view prefix, std::string_view needle) {
  // Only the key is lowered here, so a needle with capitals would miss keys it should match. An
  // empty needle is found in every key.
  return unicode_lower(search_match_part(key, prefix)).find(needle) != std::string::npos;
}

void run_search(const S3Handle& handle, const std::string& bucket, const std::string& prefix,
                const std::string& search_id, const std::string& needle, const CancelToken& cancel,
                const BatchSink& sink) {
  std::uint64_t scanned = 0;
  std::uint64_t reported = 0;
  bool limit = false;
  std::size_t left_out = 0;
  auto walked = walk_prefix(handle, bucket, prefix, cancel, [&](s3::ListObjectsV2Response& page) -> Result<PageTaken> {
    SearchBatch batch;
    batch.searchId = search_id;
    // Added before the unreadable keys are removed, since the page is smaller afterwards.
    scanned += page.contents.size();
    // Counted as scanned, never answered as a match.
    left_out += leave_out_non_utf8_keys(page);
    // Cannot wrap, because no page adds more than its allowance. With 4990 reported, 10 are left:
    // a page with 25 matches contributes its first 10, and the walk stops.
    std::uint64_t allowance = MAX_SEARCH_MATCHES - reported;
    for (const auto& o : page.contents) {
      if (allowance == 0) break;
      ObjectEntry e = to_object_entry(o);
      if (search_matches(e.key, prefix, needle)) {
        batch.matches.push_back(std::move(e));
        --allowance;
      }
    }
    reported += batch.matches.size();
    // Also true when exactly 5000 keys match and no more would follow.
    limit = reported >= MAX_SEARCH_MATCHES;
    batch.scanned = scanned;
    batch.limitReached = limit;
    sink(batch);
    // The keys looked at are what the walk keeps; a walk cut short is a failed search.
    return PageTaken{page.contents.size(), limit ? PageTaken::Then::stop : PageTaken::Then::more};
  });
  // Logged once with the total of the whole walk instead of once per page.
  log_left_out_keys(left_out, bucket);
  SearchBatch last;
  last.searchId = search_id;
  last.scanned = scanned;
  // The final batch is sent after a failure or cancellation too, so a receiver can rely on `done`
  // to end its wait. Its matches are empty, as they went out with the pages.
  last.done = true;
  last.limitReached = limit;
  if (!walked && walked.error().code != ErrorCode::Cancelled) last.error = std::move(walked).error();
  sink(last);
}

Result<std::vector<PrefixSummary>> summarize_prefixes_with(const S3Handle& handle, const std::string& bucket,
                                                           const std::vector<std::string>& prefixes,
                                                           const CancelToken& cancel) {
  std::vector<PrefixSummary> out;
  out.reserve(prefixes.size());
  for (const auto& given : prefixes) {
    PrefixSummary s;
    s.prefix = model::prefix_folder_form(given);
    // A partial size is never answered as complete: the walk's failure fails the call.
    TRY_VOID(walk_prefix(handle, bucket, s.prefix, cancel, [&](s3::ListObjectsV2Response& page) -> Result<PageTaken> {
      for (const auto& o : page.contents) {
        const ObjectEntry e = to_object_entry(o);
        ++s.objects;
        s.bytes += static_cast<std::uint64_t>(e.size);
      }
      // Tested after the whole page is counted, so the total can pass the limit by part of a page.
      // A prefix holding exactly 100,000 objects is marked truncated as well.
      s.truncated = s.objects >= MAX_SUMMARY_OBJECTS;
      return PageTaken{page.contents.size(), s.truncated ? PageTaken::Then::stop : PageTaken::Then::more};
    }));
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace ostrel::aws
