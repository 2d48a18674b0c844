#include "aws/listing.hpp"

#include <fmt/format.h>

#include "platform/base/try.hpp"
#include "platform/s3/sigv4.hpp"

namespace ostrel::aws {

using core::ErrorCode;
using core::fail;
using core::new_app_error;

namespace {

constexpr std::string_view kNeverEnds =
    "The storage service's listing does not end: it kept sending pages with nothing in them.";

AppError endless(std::string_view message, std::string detail) {
  AppError e = new_app_error(ErrorCode::Service, message);
  e.with_detail(std::move(detail));
  e.retryable = false;
  return e;
}

std::uint64_t hex_word(std::string_view hex) {
  std::uint64_t v = 0;
  for (char c : hex) v = v << 4 | static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  return v;
}

}  // namespace

Status EmptyPageRun::next(std::size_t entries) {
  run_ = entries == 0 ? run_ + 1 : 0;
  if (run_ >= MAX_EMPTY_PAGE_RUN) return fail(listing_never_ends_error());
  return {};
}

Status ListingWalk::count(std::size_t entries) {
  ++pages_;
  entries_ += entries;
  TRY_VOID(empty_run_.next(entries));
  if (pages_ >= SPARSE_WALK_PAGES && entries_ * PAGES_PER_ENTRY < pages_) return fail(listing_too_sparse_error());
  return {};
}

Status ListingWalk::follow(std::size_t entries, std::string_view token) {
  const std::string hex = s3::sha256_hex(token);
  if (!seen_.insert(Digest{hex_word(std::string_view(hex).substr(0, 16)), hex_word(std::string_view(hex).substr(16, 16))})
           .second) {
    return fail(listing_repeats_error());
  }
  return count(entries);
}

Status ListingWalk::restart(std::size_t entries) {
  seen_.clear();
  return count(entries);
}

std::string listing_marker_token(const std::optional<std::string>& first, const std::optional<std::string>& second) {
  auto part = [](const std::optional<std::string>& t) {
    return t ? fmt::format("{}:{}", t->size(), *t) : std::string("-");
  };
  return part(first) + part(second);
}

AppError listing_never_ends_error() {
  return endless(kNeverEnds,
                 fmt::format("{} pages in a row brought no entries and each named a further page", MAX_EMPTY_PAGE_RUN));
}

AppError listing_too_sparse_error() {
  return endless(kNeverEnds, fmt::format("{} pages or more brought fewer than one entry in {} pages",
                                         SPARSE_WALK_PAGES, PAGES_PER_ENTRY));
}

AppError listing_repeats_error() {
  return endless("The storage service's listing does not end: it named a page it had already sent.",
                 "the listing repeated a continuation token");
}

}  // namespace ostrel::aws
