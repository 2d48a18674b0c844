// The guard every walk of listing pages shares against a service whose listing never ends.
//
// Repeated continuation tokens are caught where each walk follows its tokens; a service can also
// answer page after page with nothing in it, each naming a fresh token. S3 itself sends a page
// without entries only now and then (a range of keys hidden from the listing, such as entries
// behind delete markers or keys rolled into prefixes already reported), and each such page stands
// for a scan of a whole page of hidden entries; a run of MAX_EMPTY_PAGE_RUN of them would be a
// million hidden entries in a row, which no real listing shows, and costs the walk at most that
// many small requests before it stops.
#pragma once

#include <cstddef>

#include "core/error.hpp"

namespace ostrel::aws {

using core::AppError;
using core::Status;

inline constexpr std::size_t MAX_EMPTY_PAGE_RUN = 1000;

// The run of consecutive pages without entries in one walk.
class EmptyPageRun {
 public:
  // Called for each page that names a further page, before that one is requested, with the number
  // of entries (objects, folders, buckets or uploads) the page brought, counted as received. Fails
  // with listing_never_ends_error() when the page ends a run of MAX_EMPTY_PAGE_RUN empty pages.
  Status next(std::size_t entries);

 private:
  std::size_t run_ = 0;
};

// service, not retryable: the listing was given up because its pages brought nothing.
AppError listing_never_ends_error();

}  // namespace ostrel::aws
