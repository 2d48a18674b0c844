// The one walker of listing pages (objects, buckets, multipart uploads) and the guard every walk
// shares against a service whose listing never ends.
//
// walk_pages owns the loop: it asks for a page, hands it to the caller, follows the page the
// answer names (next_page: the one rule for "is there a next page") and checks the guard and the
// cancellation before every request. The caller only says what it kept of a page and whether it
// wants more.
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
//   no real listing;
// - has sent max_walk_pages() pages (MAX_WALK_PAGES): the walk's page count is bounded, so that the
//   tokens it remembers are too;
// - sends a page that says the listing is truncated and names no next page (an empty or missing
//   token or marker): the rest of the listing cannot be asked for, so the walk is cut short.
// Entries are counted as the walk keeps them (a bucket without a name, an upload without an id, a
// key outside the folder or one that is not UTF-8 counts as nothing): a page of entries that are
// all dropped is an empty page. Stopping at the run or the rate costs a walk at most about a
// thousand small requests beyond what its entries paid for (seconds on a local server, well under
// a minute against S3).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/error.hpp"
#include "platform/base/try.hpp"
#include "platform/runtime/cancel.hpp"
#include "platform/s3/client.hpp"

namespace ostrel::aws {

using core::AppError;
using core::Result;
using core::Status;

inline constexpr std::size_t MAX_EMPTY_PAGE_RUN = 1000;
inline constexpr std::size_t SPARSE_WALK_PAGES = 1000;
inline constexpr std::size_t PAGES_PER_ENTRY = 10;
// At S3's thousand entries a page, a million pages are a billion keys: more than any folder a
// walk plans, counts or searches, while the tokens it remembers stay within some 50 MB.
inline constexpr std::uint64_t MAX_WALK_PAGES = 1'000'000;
// The page bound of walks started from now on: MAX_WALK_PAGES unless a test lowered it.
std::uint64_t max_walk_pages() noexcept;
// Replaces MAX_WALK_PAGES for walks started from now on (tests lower it).
void set_max_walk_pages(std::uint64_t pages) noexcept;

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
  // of entries (objects, folders, buckets or uploads) the walk kept of the page and the token that
  // names the next page (for a pair of markers, listing_marker_token of both). Fails with
  // listing_repeats_error() for a token named before in this walk (since its last restart), with
  // listing_never_ends_error(), listing_too_sparse_error() or listing_too_long_error() past a
  // bound above.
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
  std::uint64_t max_pages_ = max_walk_pages();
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
// service, not retryable: the listing was given up after the walk's page bound.
AppError listing_too_long_error();
// service, not retryable: a page said more followed and named no next page.
AppError listing_cut_short_error();

// Where a listing's next page starts, as the page before named it.
struct PageMark {
  std::string token;                     // the continuation token, or the key marker
  std::optional<std::string> upload_id;  // the upload-id marker sent with a key marker
  bool markers = false;                  // a pair of markers (uploads), not a continuation token
};

// The next page a page names; none at the end of the listing. A page that says it is truncated
// names the next one with a non-empty token (or key marker); one that names none fails with
// listing_cut_short_error(): S3 names the next page of every truncated answer, and asking with an
// empty token would only bring the first page or a refusal again. Bucket listings have no flag:
// a non-empty token names the next page, anything else ends the listing.
Result<std::optional<PageMark>> next_page(const s3::ListObjectsV2Response& page);
Result<std::optional<PageMark>> next_page(const s3::ListBucketsResponse& page);
Result<std::optional<PageMark>> next_page(const s3::ListMultipartUploadsResponse& page);

// What a walk's caller did with one page.
struct PageTaken {
  enum class Then {
    more,   // the page it names follows, when it names one
    first,  // the listing starts again from its first page (a delete whose batch went whole)
    stop,   // the caller has what it needs: the walk ends complete
  };
  std::size_t kept = 0;  // the entries the caller kept of the page
  Then then = Then::more;
};

// One page and the page it names (or why it names none it should), as a walk step answers them.
struct PageTurn {
  PageTaken taken;
  Result<std::optional<PageMark>> next;
};
using PageStep = std::function<Result<PageTurn>(const std::optional<PageMark>& from)>;

// The loop of one walk: step(from) for the first page (from none) and each page after it, until
// a page names none or the step stops. Fails with the step's failure, the guard's, the failure of
// a page that should have named a next one (when the caller wants more), or cancelled_error()
// when `cancel` is cancelled before a request.
Status run_walk(const CancelToken& cancel, const PageStep& step);

// A walk over pages of one listing: fetch(from) brings a page (its failure ends the walk), and
// take(page) answers what the caller kept of it (or the failure that ends the walk).
template <class Page, class Fetch, class Take>
Status walk_pages(const CancelToken& cancel, Fetch&& fetch, Take&& take) {
  return run_walk(cancel, [&](const std::optional<PageMark>& from) -> Result<PageTurn> {
    Page page = TRY(fetch(from));
    Result<std::optional<PageMark>> next = next_page(page);
    PageTaken taken = TRY(take(page));
    return PageTurn{taken, std::move(next)};
  });
}

// The requests of the three listings from a page mark.
void start_at(s3::ListObjectsV2Request& request, const std::optional<PageMark>& from);
void start_at(s3::ListBucketsRequest& request, const std::optional<PageMark>& from);
void start_at(s3::ListMultipartUploadsRequest& request, const std::optional<PageMark>& from);

}  // namespace ostrel::aws
