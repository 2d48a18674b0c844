// The guard every walk of listing pages shares against a service whose listing never ends.
//
// A walk ends as a failure, never as a complete listing, when the service
// - names a page it already named in this walk (a repeated continuation token or marker pair):
//   the same pages would follow forever;
// - sends MAX_EMPTY_PAGE_RUN pages in a row without entries, each naming a fresh page. S3 itself
//   sends an empty page that names a further one only now and then: when the stretch of keys it
//   read for one answer held nothing the listing shows (keys rolled into prefixes already
//   reported, entries behind delete markers), which gives a few such pages in a row, not hundreds;
// - has sent SPARSE_WALK_PAGES pages or more that brought fewer than one entry per
//   PAGES_PER_ENTRY pages in total: a run of empty pages broken by one entry now and then. A real
//   page brings up to a thousand entries and an empty one is rare, so a real walk stays far above
//   that rate; a walk of at least a thousand pages of which nine in ten or more brought nothing is
//   no real listing.
// Stopping at either bound costs a walk at most about a thousand small requests beyond what its
// entries paid for (seconds on a local server, well under a minute against S3).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/error.hpp"

namespace ostrel::aws {

using core::AppError;
using core::Status;

inline constexpr std::size_t MAX_EMPTY_PAGE_RUN = 1000;
inline constexpr std::size_t SPARSE_WALK_PAGES = 1000;
inline constexpr std::size_t PAGES_PER_ENTRY = 10;

// The run of consecutive pages without entries in one walk.
class EmptyPageRun {
 public:
  // Called for each page that names a further page with the number of entries it brought. Fails
  // with listing_never_ends_error() when the page ends a run of MAX_EMPTY_PAGE_RUN empty pages.
  Status next(std::size_t entries);

 private:
  std::size_t run_ = 0;
};

// The whole guard of one walk: repeated pages, the run of empty pages and the walk's totals.
class ListingWalk {
 public:
  // Called for each page that names a further page, before that one is requested, with the number
  // of entries (objects, folders, buckets or uploads) the page brought, counted as received, and
  // the token that names the next page (for a pair of markers, listing_marker_token of both).
  // Fails with listing_repeats_error() for a token named before in this walk (since its last
  // restart), with listing_never_ends_error() or listing_too_sparse_error() past a bound above.
  Status follow(std::size_t entries, std::string_view token);
  // Called for a page after which the walk lists again from the first page (a delete walk whose
  // batch went whole): tokens named before may come again, while the run and the totals go on.
  Status restart(std::size_t entries);

 private:
  struct Digest {
    std::uint64_t a = 0, b = 0;
    bool operator==(const Digest&) const = default;
  };
  struct DigestHash {
    std::size_t operator()(const Digest& d) const noexcept { return static_cast<std::size_t>(d.a ^ (d.b * 31)); }
  };

  Status count(std::size_t entries);

  EmptyPageRun empty_run_;
  std::uint64_t pages_ = 0;
  std::uint64_t entries_ = 0;
  // Tokens are kept as 128 bits of their SHA-256: a token may be megabytes long, and a walk of
  // many pages would hold every one of them.
  std::unordered_set<Digest, DigestHash> seen_;
};

// One token for a pair of markers (multipart-upload listings): the two texts, each with its
// length, so that no other pair gives the same token.
std::string listing_marker_token(const std::optional<std::string>& first, const std::optional<std::string>& second);

// service, not retryable: the listing was given up because its pages brought nothing.
AppError listing_never_ends_error();
// service, not retryable: the listing was given up because its pages brought almost nothing.
AppError listing_too_sparse_error();
// service, not retryable: the listing was given up because it named a page it had named before.
AppError listing_repeats_error();

}  // namespace ostrel::aws
