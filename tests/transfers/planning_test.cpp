// Download and copy planning against the scripted server: folders listed page by page, each
// page's jobs queued as soon as it is mapped, cancellation while a page is in flight, and the
// failures that become the batch's notice.
#include "transfers/planning.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "aws/access_fixture.hpp"
#include "aws/listing.hpp"
#include "manager_fixture.hpp"
#include "platform/s3/checksum.hpp"
#include "support/scripted_server.hpp"
#include "support/walk_bound.hpp"

namespace ostrel::transfers {

using core::new_app_error;
using core::AppError;
using core::ErrorCode;

namespace {

namespace fs = std::filesystem;
using testing_transfers::ManagerHarness;
using testing_transfers::settings_with;

struct Listed {
  std::string key;
  std::uint64_t size = 0;
};

// One ListObjectsV2 answer; `next` set: truncated with that token; `truncated` without a token.
Json listing(const std::vector<Listed>& objects, std::optional<std::string> next = std::nullopt,
             bool truncated = false) {
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>bk</Name>";
  body += "<KeyCount>" + std::to_string(objects.size()) + "</KeyCount><MaxKeys>1000</MaxKeys>";
  body += std::string("<IsTruncated>") + (next || truncated ? "true" : "false") + "</IsTruncated>";
  if (next) body += "<NextContinuationToken>" + *next + "</NextContinuationToken>";
  for (const auto& o : objects) {
    body += "<Contents><Key>" + o.key + "</Key><Size>" + std::to_string(o.size) + "</Size></Contents>";
  }
  body += "</ListBucketResult>";
  return {{"status", 200}, {"headers", {{"Content-Type", "application/xml"}}}, {"body", body}};
}

// A GET listing rule for one prefix (and continuation token, when given).
Json list_rule(const std::string& prefix, std::optional<std::string> token, Json response) {
  Json query = {{"list-type", "2"}, {"prefix", prefix}};
  if (token) query["continuation-token"] = *token;
  return {{"method", "GET"}, {"query", query}, {"response", std::move(response)}};
}

std::string query_value(const std::string& query, const std::string& name) {
  const std::string needle = name + "=";
  std::size_t at = 0;
  while (at < query.size()) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    if (query.compare(at, needle.size(), needle) == 0) return query.substr(at + needle.size(), end - at - needle.size());
    at = end + 1;
  }
  return "<absent>";
}

class Planning : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = test::ScriptedServer::start();
    if (!server_) GTEST_SKIP() << "scripted server could not start";
    h_.executor->hold = true;
    h_.handle = test::scripted_handle(server_->endpoint());
    dest_ = fs::temp_directory_path() / ("ostrel-plan-" + Uuid::new_v4().simple());
    fs::create_directories(dest_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dest_, ec);
  }
  void script(std::vector<Json> rules) { ASSERT_TRUE(server_->load(Json{{"rules", rules}})); }
  // Waits until no batch is being planned (bounded: `tries` times 5 ms).
  bool planning_ended(int tries = 4000) {
    for (int i = 0; i < tries; ++i) {
      if (h_.manager->summary().planning == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::vector<test::ScriptedRequest> listings() {
    std::vector<test::ScriptedRequest> out;
    for (auto& r : server_->requests()) {
      if (r.method == "GET" && query_value(r.query, "list-type") == "2") out.push_back(r);
    }
    return out;
  }
  std::vector<TransferView> views() { return h_.manager->list_views(std::nullopt, 0, 5000); }
  std::vector<TransferNotice> notices() {
    auto e = h_.tick();
    return e ? e->notices : std::vector<TransferNotice>{};
  }

  std::unique_ptr<test::ScriptedServer> server_;
  ManagerHarness h_{settings_with(1)};
  fs::path dest_;
};

TEST_F(Planning, FolderDownloadOfThreePagesKeepsTheFolderNameBelowTheDestination) {
  script({list_rule("photos/2024/", "t1", listing({{"photos/2024/c.jpg", 3}, {"photos/2024/..", 1}}, "t2")),
          list_rule("photos/2024/", "t2", listing({{"photos/2024/d.txt", 4}}, std::nullopt, true)),
          list_rule("photos/2024/", std::nullopt,
                    listing({{"photos/2024/", 0}, {"photos/2024/a/b.jpg", 5}, {"other/x", 9}}, "t1")),
          list_rule("docs/", std::nullopt, listing({{"docs/z", 6}}))});
  const std::vector<RemoteItem> items = {{"photos/2024/", 0}, {"a/b/c.txt", 7}, {"docs/", 0}, {"..", 2}};
  auto batch = prepare_download_batch(h_.manager, h_.profile, "bk", items, dest_, LocalConflictAction::Skip);
  ASSERT_TRUE(batch) << batch.error().message;
  ASSERT_TRUE(planning_ended());

  struct Want {
    std::string key, name;
    fs::path target;
    std::uint64_t size;
  };
  // The selected objects first, then each folder's listing in order; the key outside the folder is
  // passed over, and the truncated page without a token ends the plan with its failure, after its
  // own key, before the next folder.
  const std::vector<Want> want = {
      {"a/b/c.txt", "c.txt", dest_ / "c.txt", 7},
      {"..", "..", dest_ / "__", 2},
      {"photos/2024/", "2024", dest_ / "2024", 0},
      {"photos/2024/a/b.jpg", "b.jpg", dest_ / "2024/a/b.jpg", 5},
      {"photos/2024/c.jpg", "c.jpg", dest_ / "2024/c.jpg", 3},
      {"photos/2024/..", "..", dest_ / "2024/__", 1},
      {"photos/2024/d.txt", "d.txt", dest_ / "2024/d.txt", 4},
  };
  const auto v = views();
  ASSERT_EQ(v.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].key);
    EXPECT_EQ(v[i].key, want[i].key);
    EXPECT_EQ(v[i].name, want[i].name);
    EXPECT_EQ(v[i].kind, TransferKind::Download);
    EXPECT_EQ(v[i].batch_id, *batch);
    EXPECT_EQ(v[i].destination, want[i].target.string());
    EXPECT_EQ(v[i].bytes_total, want[i].size);
  }
  const auto lists = listings();
  ASSERT_EQ(lists.size(), 3u);
  const std::vector<std::string> tokens = {"<absent>", "t1", "t2"};
  for (std::size_t i = 0; i < lists.size(); ++i) {
    EXPECT_EQ(query_value(lists[i].query, "max-keys"), "1000");
    EXPECT_EQ(query_value(lists[i].query, "delimiter"), "<absent>");
    EXPECT_EQ(query_value(lists[i].query, "continuation-token"), tokens[i]);
  }
  const auto n = notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].error, aws::listing_cut_short_error());
}

TEST_F(Planning, ObjectsOnlyAndEmptySelectionsRegisterNoPlanning) {
  auto empty = prepare_download_batch(h_.manager, h_.profile, "bk", {}, dest_, LocalConflictAction::Rename);
  ASSERT_TRUE(empty);
  auto again = prepare_download_batch(h_.manager, h_.profile, "bk", {{"k", 1}}, dest_, LocalConflictAction::Rename);
  ASSERT_TRUE(again);
  EXPECT_NE(*empty, *again);
  EXPECT_EQ(h_.manager->summary().planning, 0u);
  EXPECT_EQ(views().size(), 1u);

  // A refused key fails the whole selection: neither the object nor the folder before it counts.
  for (const std::string bad : {std::string(""), std::string(1025, 'k'), std::string("a\0b", 3)}) {
    auto r = prepare_download_batch(h_.manager, h_.profile, "bk", {{"ok", 1}, {"f/", 0}, {bad, 1}}, dest_,
                                    LocalConflictAction::Rename);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, ErrorCode::InvalidInput);
  }
  EXPECT_EQ(views().size(), 1u);
  EXPECT_EQ(h_.manager->summary().planning, 0u);
}

TEST_F(Planning, CancellingWhileAPageIsInFlightQueuesNothingMore) {
  Json stall = {{"action", "stall"}};
  script({list_rule("f/", "t1", stall),
          list_rule("f/", std::nullopt, listing({{"f/1", 1}, {"f/2", 2}, {"f/3", 3}}, "t1"))});
  auto batch = prepare_download_batch(h_.manager, h_.profile, "bk", {{"f/", 0}}, dest_, LocalConflictAction::Rename);
  ASSERT_TRUE(batch);
  for (int i = 0; i < 4000 && listings().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(listings().size(), 2u);
  // The first page is queued while the second is still being fetched.
  EXPECT_EQ(views().size(), 3u);
  EXPECT_EQ(h_.manager->summary().planning, 1u);

  h_.manager->cancel_batch(*batch);
  ASSERT_TRUE(planning_ended());
  const auto v = views();
  ASSERT_EQ(v.size(), 3u);
  for (const auto& view : v) {
    ASSERT_TRUE(h_.wait_for_finish_of(view.id));
    EXPECT_EQ(h_.manager->find(view.id)->view.status, TransferStatus::Cancelled) << view.key;
  }
  EXPECT_TRUE(notices().empty());
}

TEST_F(Planning, PlanningFailuresBecomeOneNoticeOfTheBatch) {
  struct Case {
    std::string name;
    std::optional<AppError> client_failure;
    Json listing_answer;
    std::string folder;
    ErrorCode code;
    std::size_t jobs;  // queued before the stop
  };
  const Json denied = {{"status", 403},
                       {"headers", {{"Content-Type", "application/xml"}}},
                       {"body", "<Error><Code>AccessDenied</Code><Message>no</Message></Error>"}};
  const std::vector<Case> cases = {
      {"access denied listing", std::nullopt, denied, "f/", ErrorCode::AccessDenied, 0},
      {"no client", new_app_error(ErrorCode::MissingCredentials, "No credentials could be found for this connection."),
       listing({}), "f/", ErrorCode::MissingCredentials, 0},
      // "//" maps to no usable file name; "//x" on the same page is still queued.
      {"unmappable key", std::nullopt, listing({{"//", 0}, {"//x", 1}}, "more"), "//", ErrorCode::InvalidInput, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(h_.m);
      h_.client_failure = c.client_failure;
    }
    script({{{"method", "GET"}, {"response", c.listing_answer}}});
    const auto before = views().size();
    auto batch = prepare_download_batch(h_.manager, h_.profile, "bk", {{c.folder, 0}, {c.folder + "y/", 0}}, dest_,
                                        LocalConflictAction::Rename);
    ASSERT_TRUE(batch);
    ASSERT_TRUE(planning_ended());
    EXPECT_EQ(views().size() - before, c.jobs);
    const auto n = notices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].batch_id, *batch);
    EXPECT_EQ(n[0].profile_id, h_.profile);
    EXPECT_EQ(n[0].error.code, c.code);
    ASSERT_TRUE(server_->reset());
  }
}

TEST_F(Planning, ARepeatedContinuationTokenStopsThePlanningInsteadOfQueueingPagesAgain) {
  // A-B-A: the third page hands back the first page's token.
  script({list_rule("f/", "A", listing({{"f/b", 2}}, "B")), list_rule("f/", "B", listing({{"f/c", 3}}, "A")),
          list_rule("f/", std::nullopt, listing({{"f/a", 1}}, "A"))});
  auto batch = prepare_download_batch(h_.manager, h_.profile, "bk", {{"f/", 0}}, dest_, LocalConflictAction::Skip);
  ASSERT_TRUE(batch);
  ASSERT_TRUE(planning_ended());
  std::vector<std::string> keys;
  for (const auto& v : views()) keys.push_back(v.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"f/a", "f/b", "f/c"}));
  EXPECT_EQ(listings().size(), 3u);
  const auto n = notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].error.code, ErrorCode::Service);
  EXPECT_FALSE(n[0].error.retryable);
}

// ---- copies, moves and renames ----

CopyBatchRequest copy_request(std::vector<RemoteItem> items, std::string dst_bucket, std::string dst_prefix,
                         bool move = false) {
  CopyBatchRequest r;
  r.src_bucket = "bk";
  r.items = std::move(items);
  r.dst_bucket = std::move(dst_bucket);
  r.dst_prefix = std::move(dst_prefix);
  r.profile_id = Uuid::new_v4();
  r.move = move;
  r.conflict = RemoteConflictAction::Skip;
  return r;
}

// A listing whose pages bring nothing but always name a fresh page: folder plans for downloads
// and for copies and moves stop with the failure that says the listing does not end.
TEST_F(Planning, FolderPlansGiveUpOnARunOfEmptyPagesWithFreshTokens) {
  for (const char* kind : {"download", "copy", "move"}) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(server_->reset());
    script({{{"method", "GET"},
             {"response",
              {{"status", 200},
               {"numbered", true},
               {"body", "<ListBucketResult><KeyCount>0</KeyCount><IsTruncated>true</IsTruncated>"
                        "<NextContinuationToken>t{n}</NextContinuationToken></ListBucketResult>"}}}}});
    const std::string k = kind;
    auto batch = k == "download"
                     ? prepare_download_batch(h_.manager, h_.profile, "bk", {{"f/", 0}, {"g/", 0}}, dest_,
                                              LocalConflictAction::Rename)
                     : prepare_copy_batch(h_.manager, copy_request({{"f/", 0}, {"g/", 0}}, "bk", "dst/", k == "move"));
    ASSERT_TRUE(batch);
    ASSERT_TRUE(planning_ended(60000));  // a thousand listings: give a loaded machine its time
    EXPECT_TRUE(views().empty());
    // One folder's run, and the next folder is not listed.
    const auto lists = listings();
    EXPECT_EQ(lists.size(), aws::MAX_EMPTY_PAGE_RUN);
    for (const auto& r : lists) EXPECT_EQ(query_value(r.query, "prefix"), "f%2F");
    const auto n = notices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].batch_id, *batch);
    EXPECT_EQ(n[0].error, aws::listing_never_ends_error());
  }
}

// Folder plans end with the listing guard's failure, after queueing what the pages brought: pages
// A -> B -> A (the token A named again), pages that bring one key in a thousand, and a page that
// says more follow but names no next page (no token, or an empty one).
TEST_F(Planning, FolderPlansFailWhenTheListingNamesAPageAgainOrBringsAlmostNothing) {
  struct Case {
    std::string name;
    std::vector<Json> answers;
    AppError error;
    std::size_t listed, queued;
  };
  std::vector<Json> repeat, sparse;
  for (int n = 1; n <= 4; ++n) repeat.push_back(listing({{"f/k" + std::to_string(n), 1}}, n % 2 ? "A" : "B"));
  for (int n = 1; n <= 1100; ++n) {
    std::vector<Listed> keys;
    if (n % 1000 == 0) keys.push_back({"f/k" + std::to_string(n), 1});
    sparse.push_back(listing(keys, "t" + std::to_string(n)));
  }
  const std::vector<Case> cases = {
      {"a page named again", repeat, aws::listing_repeats_error(), 3, 3},
      {"pages that bring almost nothing", sparse, aws::listing_too_sparse_error(), 1000, 1},
      {"a truncated page without a token", {listing({{"f/k1", 1}}, "A"), listing({{"f/k2", 1}}, std::nullopt, true)},
       aws::listing_cut_short_error(), 2, 2},
      {"a truncated page with an empty token", {listing({{"f/k1", 1}}, "A"), listing({{"f/k2", 1}}, "")},
       aws::listing_cut_short_error(), 2, 2},
  };
  for (const auto& c : cases) {
    for (const char* kind : {"download", "copy"}) {
      SCOPED_TRACE(c.name + ", " + kind);
      ASSERT_TRUE(server_->reset());
      script({{{"method", "GET"}, {"responses", c.answers}}});
      auto batch = std::string(kind) == "download"
                       ? prepare_download_batch(h_.manager, h_.profile, "bk", {{"f/", 0}, {"g/", 0}}, dest_,
                                                LocalConflictAction::Rename)
                       : prepare_copy_batch(h_.manager, copy_request({{"f/", 0}, {"g/", 0}}, "bk", "dst/"));
      ASSERT_TRUE(batch);
      ASSERT_TRUE(planning_ended(60000));
      EXPECT_EQ(listings().size(), c.listed);  // the next folder is not listed
      std::size_t queued = 0;
      for (const auto& v : views()) queued += v.batch_id == *batch;
      EXPECT_EQ(queued, c.queued);
      const auto n = notices();
      ASSERT_EQ(n.size(), 1u);
      EXPECT_EQ(n[0].batch_id, *batch);
      EXPECT_EQ(n[0].error, c.error);
    }
  }
}

// Pages that always name a fresh page and bring only keys a plan drops (outside the folder for a
// download, not UTF-8 for a copy): the plan counts the jobs it queues, so it stops with the
// failure that says the listing does not end, having queued nothing.
TEST_F(Planning, FolderPlansGiveUpOnEndlessPagesOfKeysTheyDrop) {
  struct Case {
    std::string kind;
    std::string key;  // the key of page n, with "{n}" for n
  };
  for (const Case& c : {Case{"download", "elsewhere/k{n}"}, Case{"copy", "f/\xff{n}"}}) {
    SCOPED_TRACE(c.kind);
    ASSERT_TRUE(server_->reset());
    std::vector<Json> answers;
    for (std::size_t n = 1; n <= aws::MAX_EMPTY_PAGE_RUN + 10; ++n) {
      std::string key = c.key;
      key.replace(key.find("{n}"), 3, std::to_string(n));
      const std::string body = "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>t" +
                               std::to_string(n) + "</NextContinuationToken><Contents><Key>" + key +
                               "</Key><Size>1</Size></Contents></ListBucketResult>";
      answers.push_back(Json{{"status", 200}, {"body_base64", s3::base64_encode(body)}});
    }
    script({{{"method", "GET"}, {"responses", answers}}});
    auto batch = c.kind == "download"
                     ? prepare_download_batch(h_.manager, h_.profile, "bk", {{"f/", 0}}, dest_, LocalConflictAction::Rename)
                     : prepare_copy_batch(h_.manager, copy_request({{"f/", 0}}, "bk", "dst/"));
    ASSERT_TRUE(batch);
    ASSERT_TRUE(planning_ended(60000));
    EXPECT_TRUE(views().empty());
    EXPECT_EQ(listings().size(), aws::MAX_EMPTY_PAGE_RUN);
    const auto n = notices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].error, aws::listing_never_ends_error());
  }
}

// Fresh tokens for ever, one key in the folder on each page: the plan queues what each page
// brought and stops at the walk's page bound.
TEST_F(Planning, FolderPlansEndAtTheWalkPageBound) {
  const test::WalkPageBound bound(30);
  for (const char* kind : {"download", "copy"}) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(server_->reset());
    script({{{"method", "GET"},
             {"response",
              {{"status", 200},
               {"numbered", true},
               {"body", "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>t{n}"
                        "</NextContinuationToken><Contents><Key>f/k{n}</Key><Size>1</Size></Contents>"
                        "</ListBucketResult>"}}}}});
    auto batch = std::string(kind) == "download"
                     ? prepare_download_batch(h_.manager, h_.profile, "bk", {{"f/", 0}}, dest_, LocalConflictAction::Rename)
                     : prepare_copy_batch(h_.manager, copy_request({{"f/", 0}}, "bk", "dst/"));
    ASSERT_TRUE(batch);
    ASSERT_TRUE(planning_ended(60000));
    EXPECT_EQ(listings().size(), 30u);
    std::size_t queued = 0;
    for (const auto& v : views()) queued += v.batch_id == *batch;
    EXPECT_EQ(queued, 30u);
    const auto n = notices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].error, aws::listing_too_long_error());
  }
}

TEST_F(Planning, CopyRequestsRefusedBeforeAnythingIsQueued) {
  struct Case {
    std::string name;
    CopyBatchRequest request;
    std::string message;
  };
  CopyBatchRequest rename_two = copy_request({{"a", 1}, {"b", 1}}, "bk", "");
  rename_two.rename_to = "c";
  const std::vector<Case> cases = {
      {"unconfirmed move to another bucket", copy_request({}, "other", "", true),
       "Moving objects to a different bucket must be confirmed."},
      {"nothing selected", copy_request({}, "bk", ""), "Nothing is selected."},
      {"rename of two items", rename_two, "Rename works on exactly one item."},
      {"object onto itself", copy_request({{"photos/a.jpg", 1}}, "bk", "photos"), "\"a.jpg\" is already in that location."},
      {"folder into itself", copy_request({{"a/", 0}}, "bk", "a/"), "A folder cannot be copied or moved into itself."},
      {"folder onto itself", copy_request({{"a/", 0}}, "bk", ""), "\"a\" is already in that location."},
      {"second item invalid", copy_request({{"x", 1}, {"", 1}}, "bk", "d"), "The object key must not be empty."},
  };
  for (const auto& c : cases) {
    auto r = prepare_copy_batch(h_.manager, c.request);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), new_app_error(ErrorCode::InvalidInput, c.message)) << c.name;
  }
  EXPECT_TRUE(views().empty());
  EXPECT_EQ(h_.manager->summary().planning, 0u);

  CopyBatchRequest confirmed = copy_request({{"k", 4}}, "other", "", true);
  confirmed.confirm_cross_bucket = true;
  ASSERT_TRUE(prepare_copy_batch(h_.manager, confirmed));
  ASSERT_TRUE(prepare_copy_batch(h_.manager, copy_request({{"photos/a.jpg", 2}}, "bk", "")));
  const auto v = views();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].kind, TransferKind::Move);
  EXPECT_EQ(v[0].destination, "other/k");
  EXPECT_EQ(v[1].kind, TransferKind::Copy);
  EXPECT_EQ(v[1].destination, "bk/a.jpg");
  EXPECT_EQ(v[1].bytes_total, 2u);
}

// Cancel all right after the selected objects are queued: the folders' planning is reached too,
// so no job of the batch is left to run.
TEST_F(Planning, CancelAllRightAfterTheSelectedObjectsAreQueuedReachesTheFolders) {
  script({list_rule("a/", std::nullopt, listing({{"a/1", 1}, {"a/2", 2}}))});
  bool cancelled = false;
  h_.after_slice = [&] {
    if (cancelled) return;
    cancelled = true;
    h_.manager->cancel_all();
  };
  for (bool copy : {true, false}) {
    SCOPED_TRACE(copy ? "copy" : "download");
    cancelled = false;
    auto batch = copy ? prepare_copy_batch(h_.manager, copy_request({{"top.txt", 8}, {"a/", 0}}, "bk2", "dst"))
                      : prepare_download_batch(h_.manager, h_.profile, "bk", {{"top.txt", 8}, {"a/", 0}}, dest_,
                                               LocalConflictAction::Rename);
    ASSERT_TRUE(batch);
    EXPECT_TRUE(cancelled);
    ASSERT_TRUE(planning_ended());
    for (const auto& v : views()) {
      ASSERT_TRUE(h_.wait_for_finish_of(v.id)) << v.key;
      EXPECT_EQ(h_.manager->find(v.id)->view.status, TransferStatus::Cancelled) << v.key;
    }
  }
  h_.after_slice = nullptr;
  EXPECT_EQ(h_.manager->summary().queued, 0u);
}

TEST_F(Planning, FolderCopyRebasesEveryListedKeyAndStopsAtAKeyOutsideTheFolder) {
  script({list_rule("a/", "t1", listing({{"a/z", 2}, {"elsewhere/q", 1}}, "t2")),
          list_rule("a/", std::nullopt, listing({{"a/", 0}, {"a/x/y.txt", 3}}, "t1"))});
  CopyBatchRequest request = copy_request({{"top.txt", 8}, {"a/", 0}, {"b/", 0}}, "bk2", "dst");
  auto batch = prepare_copy_batch(h_.manager, request);
  ASSERT_TRUE(batch) << batch.error().message;
  ASSERT_TRUE(planning_ended());

  const std::vector<std::pair<std::string, std::string>> want = {
      {"top.txt", "dst/top.txt"}, {"a/", "dst/a/"}, {"a/x/y.txt", "dst/a/x/y.txt"}, {"a/z", "dst/a/z"}};
  const auto v = views();
  ASSERT_EQ(v.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(v[i].key, want[i].first);
    EXPECT_EQ(v[i].destination, "bk2/" + want[i].second);
    EXPECT_EQ(v[i].batch_id, *batch);
  }
  // The page's other key was queued; the stop left the second folder unlisted.
  EXPECT_EQ(listings().size(), 2u);
  const auto n = notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].error, new_app_error(ErrorCode::Internal, "Key \"elsewhere/q\" is not under \"a/\""));
}

// Listed keys that are not valid UTF-8 are left out of folder downloads and copies, as the
// listing leaves them out: they never reach a record.
TEST_F(Planning, KeysThatAreNotValidUtf8AreLeftOutOfFolderPlans) {
  Json page = listing({{"bad/ok.txt", 1}, {"bad/n\xC3\x28.txt", 2}, {"bad/\xFF", 3}, {"bad/z\xE2\x82", 4}});
  page["body_base64"] = s3::base64_encode(page["body"].get<std::string>());
  page.erase("body");
  script({list_rule("bad/", std::nullopt, page)});
  auto batch = prepare_download_batch(h_.manager, h_.profile, "bk", {{"bad/", 0}}, dest_, LocalConflictAction::Skip);
  ASSERT_TRUE(batch) << batch.error().message;
  ASSERT_TRUE(planning_ended());
  CopyBatchRequest request = copy_request({{"bad/", 0}}, "bk2", "dst");
  auto copies = prepare_copy_batch(h_.manager, request);
  ASSERT_TRUE(copies) << copies.error().message;
  ASSERT_TRUE(planning_ended());

  const auto v = views();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].key, "bad/ok.txt");
  EXPECT_EQ(v[0].kind, TransferKind::Download);
  EXPECT_EQ(v[1].key, "bad/ok.txt");
  EXPECT_EQ(v[1].kind, TransferKind::Copy);
  EXPECT_TRUE(notices().empty());
}

}  // namespace
}  // namespace ostrel::transfers
