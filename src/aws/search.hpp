// Key search and prefix size summaries: walks of every key below a prefix (ListObjectsV2 pages of
// 1000, no delimiter) through walk_prefix, each cancellable through its token.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aws/client.hpp"
#include "aws/objects.hpp"
#include "core/error.hpp"
#include "platform/runtime/cancel.hpp"

namespace ostrel::aws {

using core::AppError;
using core::Result;

inline constexpr std::uint64_t MAX_SEARCH_MATCHES = 5000;
inline constexpr std::uint64_t MAX_SUMMARY_OBJECTS = 100'000;

// The part of a key that a search matches: the text after the prefix when the key starts with it,
// otherwise the whole key.
std::string_view search_match_part(std::string_view key, std::string_view prefix);
// True when the lower-cased match part contains the needle (already lower-cased).
bool search_matches(std::string_view key, std::string_view prefix, std::string_view needle);

struct SearchBatch {
  std::string searchId;
  std::vector<ObjectEntry> matches;
  std::uint64_t scanned = 0;
  bool done = false;
  bool limitReached = false;
  std::optional<AppError> error;
};

using BatchSink = std::function<void(const SearchBatch&)>;

// Lists below the prefix and sends one batch per page and the final one. `needle` is the
// lower-cased query. Returns when the search is complete, failed or cancelled (a cancelled search
// ends without an error).
void run_search(const S3Handle& handle, const std::string& bucket, const std::string& prefix,
                const std::string& search_id, const std::string& needle, const CancelToken& cancel,
                const BatchSink& sink);

struct PrefixSummary {
  std::string prefix;
  std::uint64_t objects = 0;
  std::uint64_t bytes = 0;
  bool truncated = false;
};
// Counts every prefix in turn (in its folder form) up to MAX_SUMMARY_OBJECTS each; the first
// failure (or the cancellation) fails the whole call.
Result<std::vector<PrefixSummary>> summarize_prefixes_with(const S3Handle& handle, const std::string& bucket,
                                                           const std::vector<std::string>& prefixes,
                                                           const CancelToken& cancel);

}  // namespace ostrel::aws
