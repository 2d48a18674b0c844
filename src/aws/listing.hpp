// The guard every walk of listing pages shares against a service whose listing never ends.
//
// Repeated continuation tokens are caught where each walk follows its tokens; a service can also
// answer page after page with nothing in it, each naming a fresh token. S3 itself sends an empty
// page that names a further one only now and then: when the stretch of keys it read for one answer
// held nothing the listing shows (keys rolled into prefixes already reported, entries behind
// delete markers), which gives a few such pages in a row, not hundreds. A run of
// MAX_EMPTY_PAGE_RUN is far beyond that, and stopping there costs a walk at most a thousand small
// requests (seconds on a local server, well under a minute against S3).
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
