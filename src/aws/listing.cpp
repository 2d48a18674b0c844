#include "aws/listing.hpp"

#include <fmt/format.h>

namespace ostrel::aws {

using core::ErrorCode;
using core::fail;
using core::new_app_error;

Status EmptyPageRun::next(std::size_t entries) {
  run_ = entries == 0 ? run_ + 1 : 0;
  if (run_ >= MAX_EMPTY_PAGE_RUN) return fail(listing_never_ends_error());
  return {};
}

AppError listing_never_ends_error() {
  AppError e = new_app_error(ErrorCode::Service,
                             "The storage service's listing does not end: it kept sending pages with nothing in them.");
  e.with_detail(fmt::format("{} pages in a row brought no entries and each named a further page", MAX_EMPTY_PAGE_RUN));
  e.retryable = false;
  return e;
}

}  // namespace ostrel::aws
