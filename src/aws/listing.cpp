/*
 * Drives a listing page by page and turns one that never ends, or breaks off, into a failure.
 * run_walk gets a page and its next mark from the step, then passes the kept count and that mark
 * to a ListingWalk that lives for this one walk. The next_page overloads read the mark out of a
 * response and the start_at overloads write it into the following request. The page bound is
 * process-wide; each walk copies it when it starts.
 */
#include "aws/listing.hpp"

#include <fmt/format.h>

#include <atomic>

#include "aws/errors.hpp"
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

// Atomic, so one thread may set the bound while another starts a walk.
std::atomic<std::uint64_t> g_max_walk_pages{MAX_WALK_PAGES};

// Expects at most 16 lowercase hex digits and checks nothing: "1f" gives 1 * 16 + 15 = 31.
std::uint64_t hex_word(std::string_view hex) {
  std::uint64_t v = 0;
  for (char c : hex) v = v << 4 | static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  return v;
}

// A mark's text for the guard: the token itself, or both markers of a pair.
std::string guard_token(const PageMark& mark) {
  // Both markers count, since one key can have several uploads: the same key marker with another
  // upload id is a new page.
  return mark.markers ? listing_marker_token(mark.token, mark.upload_id) : mark.token;
}

}  // namespace

std::uint64_t max_walk_pages() noexcept { return g_max_walk_pages.load(); }
void set_max_walk_pages(std::uint64_t pages) noexcept { g_max_walk_pages.store(pages); }

Status EmptyPageRun::next(std::size_t entries) {
  run_ = entries == 0 ? run_ + 1 : 0;
  if (run_ >= MAX_EMPTY_PAGE_RUN) return fail(listing_never_ends_error());
  return {};
}

Status ListingWalk::count(std::size_t entries) {
  ++pages_;
  entries_ += entries;
  TRY_VOID(empty_run_.next(entries));
  // At 1000 pages, 99 entries fail (990 < 1000) and 100 pass. A fully empty walk has already
  // failed on the run above.
  if (pages_ >= SPARSE_WALK_PAGES && entries_ * PAGES_PER_ENTRY < pages_) return fail(listing_too_sparse_error());
  if (pages_ >= max_pages_) return fail(listing_too_long_error());
  return {};
}

Status ListingWalk::follow(std::size_t entries, std::string_view token) {
  const std::string hex = s3::sha256_hex(token);
  // Two words of 16 hex digits are the first half of the hash. insert answers false in second for
  // a digest already present, so a repeat is reported before any bound.
  if (!seen_.insert(Digest{hex_word(std::string_view(hex).substr(0, 16)), hex_word(std::string_view(hex).substr(16, 16))})
           .second) {
    return fail(listing_repeats_error());
  }
  return count(entries);
}

Status ListingWalk::restart(std::size_t entries) {
  // Only the tokens are forgotten; the page total keeps growing, so endless restarts still reach
  // the page bound.
  seen_.clear();
  return count(entries);
}

std::string listing_marker_token(const std::optional<std::string>& first, const std::optional<std::string>& second) {
  auto part = [](const std::optional<std::string>& t) {
    // The length prefix keeps pairs apart: "ab", "c" gives "2:ab1:c" while "a", "bc" gives
    // "1:a2:bc". An absent marker is "-", an empty one "0:".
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

AppError listing_too_long_error() {
  return endless("The storage service's listing does not end: it kept naming further pages.",
                 fmt::format("the walk was given up after {} pages", max_walk_pages()));
}

AppError listing_cut_short_error() {
  return endless("The storage service's listing was cut short: a page said more followed but named no next page.",
                 "a truncated page named no continuation token or marker");
}

Result<std::optional<PageMark>> next_page(const s3::ListObjectsV2Response& page) {
  // A missing flag counts as not truncated, and a token sent without the flag is ignored.
  if (!page.is_truncated.value_or(false)) return std::nullopt;
  if (!page.next_continuation_token || page.next_continuation_token->empty()) return fail(listing_cut_short_error());
  return PageMark{*page.next_continuation_token, std::nullopt, false};
}

Result<std::optional<PageMark>> next_page(const s3::ListBucketsResponse& page) {
  if (!page.continuation_token || page.continuation_token->empty()) return std::nullopt;
  return PageMark{*page.continuation_token, std::nullopt, false};
}

Result<std::optional<PageMark>> next_page(const s3::ListMultipartUploadsResponse& page) {
  if (!page.is_truncated.value_or(false)) return std::nullopt;
  if (!page.next_key_marker || page.next_key_marker->empty()) return fail(listing_cut_short_error());
  return PageMark{*page.next_key_marker, page.next_upload_id_marker, true};
}

void start_at(s3::ListObjectsV2Request& request, const std::optional<PageMark>& from) {
  // Without a mark the field is cleared, so a reused request starts again from the first page.
  request.continuation_token = from ? std::optional<std::string>(from->token) : std::nullopt;
}

void start_at(s3::ListBucketsRequest& request, const std::optional<PageMark>& from) {
  request.continuation_token = from ? std::optional<std::string>(from->token) : std::nullopt;
}

void start_at(s3::ListMultipartUploadsRequest& request, const std::optional<PageMark>& from) {
  request.key_marker = from ? std::optional<std::string>(from->token) : std::nullopt;
  request.upload_id_marker = from ? from->upload_id : std::nullopt;
}

Status run_walk(const CancelToken& cancel, const PageStep& step) {
  ListingWalk guard;
  std::optional<PageMark> from;
  for (;;) {
    if (cancel.is_cancelled()) return fail(cancelled_error());
    PageTurn turn = TRY(step(from));
    switch (turn.taken.then) {
      // turn.next is not looked at here, so a satisfied caller is not failed by a page that named
      // no next one.
      case PageTaken::Then::stop: return {};
      case PageTaken::Then::first:
        TRY_VOID(guard.restart(turn.taken.kept));
        from.reset();
        break;
      case PageTaken::Then::more: {
        // Only now does a failure to name the next page end the walk.
        std::optional<PageMark> next = TRY(std::move(turn.next));
        // The last page returns before the guard, so it is never counted.
        if (!next) return {};
        TRY_VOID(guard.follow(turn.taken.kept, guard_token(*next)));
        from = std::move(next);
        break;
      }
    }
  }
}

}  // namespace ostrel::aws
