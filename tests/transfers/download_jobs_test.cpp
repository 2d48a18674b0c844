// Download jobs and the download stream: objects written by awscli on the real test server, and
// cuts, resumption, 412, wrong ranges, conflicts and cancellation on the scripted server.
#include "transfers/download.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "data_fixture.hpp"
#include "support/scripted_server.hpp"
#include "transfers/upload.hpp"

namespace ostrel::transfers {

using core::ErrorCode;
using core::Result;

using aws::S3Handle;

namespace {

namespace fs = std::filesystem;
using test::ScriptedServer;

// Sorted because directory_iterator gives no fixed order. It throws when the folder is missing, so
// an empty result also shows that the folder exists.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DownloadReal, ObjectsWrittenByAwsCliArriveWholeWithTheirModificationTime) {
  test::RealBucket bucket;
  if (!bucket.open("dl")) GTEST_SKIP() << "S3_TEST_ENDPOINT not set";
  test::DataTempDir dir;
  // The second size, 9 MiB and 17 bytes, lies above awscli's default multipart threshold of 8 MB,
  // so the two objects reach the server by different upload paths. The odd 17 bytes keep the
  // length off a round block boundary.
  for (std::size_t size : {std::size_t{4000}, std::size_t{9 * kMiB + 17}}) {
    SCOPED_TRACE(size);
    const std::string data = test::pattern_bytes(size, static_cast<std::uint32_t>(size));
    const fs::path src = dir / "src.bin";
    test::write_bytes(src, data);
    const std::string key = "by-cli/" + std::to_string(size) + ".bin";
    const std::string log = bucket.aws("s3 cp '" + src.string() + "' 's3://" + bucket.name() + "/" + key + "'");
    ASSERT_TRUE(bucket.exists(key)) << log;

    JobProgress progress;
    test::RecordedDelays delays;
    // The parent folder does not exist yet, so the job has to create it.
    const fs::path target = dir / ("out" + std::to_string(size)) / "object.bin";
    auto out = run_download(DownloadAttempt{bucket.handle(), CancelToken(), progress, Uuid::new_v4(), delays.delay()},
                            DownloadSpec{bucket.name(), key, target, LocalConflictAction::Rename});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->status, TransferStatus::Completed);
    EXPECT_FALSE(out->message);
    EXPECT_TRUE(test::read_bytes(target) == data);
    EXPECT_EQ(progress.bytes_total.load(), size);
    EXPECT_EQ(progress.done(), size);
    auto head = bucket.handle().client->head_object({bucket.name(), key, false, std::nullopt}, {});
    ASSERT_TRUE(head && head->last_modified);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // Whole seconds are compared, because the HTTP Last-Modified date carries nothing finer.
    EXPECT_EQ(st.st_mtim.tv_sec,
              std::chrono::floor<std::chrono::seconds>(head->last_modified->time_since_epoch()).count());
    EXPECT_EQ(folder_names(target.parent_path()).size(), 1u);  // no temporary file left
  }
}

// --- scripted server ----------------------------------------------------------------------------

const std::string kObject = "/bkt/docs/report.pdf";
// The text "0,1,2,..." does not repeat itself, so a piece written at the wrong offset shows up in
// a comparison. The numbers up to 999 take 20 + 270 + 3,600 = 3,890 bytes and each later one takes
// 5, so byte 4000, where most resumptions here start, is the beginning of "1022,".
const std::string kData = [] {
  std::string s;
  for (int i = 0; s.size() < 10'000; ++i) s += std::to_string(i) + ",";
  return s.substr(0, 10'000);
}();

// Headers are given as a list of name and value pairs, with room for one more. The quotes are part
// of the ETag value and have to come back unchanged in If-Match.
Json get_headers(std::size_t length, const std::string& extra_name = "", const std::string& extra_value = "") {
  Json h = Json::array({Json::array({"ETag", "\"E1\""}), Json::array({"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"}),
                        Json::array({"Content-Length", std::to_string(length)})});
  if (!extra_name.empty()) h.push_back(Json::array({extra_name, extra_value}));
  return h;
}
// The whole object, cut after `cut` bytes when given.
Json whole_answer(std::optional<std::size_t> cut = std::nullopt) {
  Json r = {{"status", 200}, {"headers", get_headers(kData.size())}, {"body", kData}};
  if (cut) r["cut_after"] = *cut;
  return r;
}
// The body and the Content-Range header take their start from separate arguments, so a test can
// make them agree or disagree. With 4000 for both, the answer is 6,000 bytes labelled "bytes
// 4000-9999/10000".
Json rest_answer(std::size_t from, std::size_t content_range_start) {
  return Json{{"status", 206},
              {"headers", get_headers(kData.size() - from, "Content-Range",
                                      "bytes " + std::to_string(content_range_start) + "-9999/10000")},
              {"body", kData.substr(from)}};
}
// Stands for a resumed request only: both the Range and the If-Match header have to be there. The
// scripts list it ahead of plain_rule, whose conditions a resumed request meets as well.
Json ranged_rule(std::size_t from, Json response) {
  return Json{{"method", "GET"},
              {"path", kObject},
              {"headers", {{"Range", "bytes=" + std::to_string(from) + "-"}, {"If-Match", "\"E1\""}}},
              {"response", response}};
}
// Sets no condition on headers, so it can answer first requests and resumed ones alike.
Json plain_rule(Json response) { return Json{{"method", "GET"}, {"path", kObject}, {"response", response}}; }

// Gives each test its own server, folder, progress and recorded waits. Tests that loop over rows
// share these between rows, so they reset the server, and where it matters the progress and the
// partial file, at the start of each row.
class DownloadScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = ScriptedServer::start();
    ASSERT_TRUE(server_);
    handle_ = test::scripted_handle(server_->endpoint());
  }
  // Runs the stream layer alone: the bytes go to temp_, without a conflict policy or a final name.
  // After a failure the partial file is still there, so a test can measure how much was written.
  Result<DownloadResult> stream(const CancelToken& cancel = CancelToken()) {
    return download_object(ObjectDownload{*handle_.client, "bkt", "docs/report.pdf", temp_, cancel, progress_,
                                          delays_.delay()});
  }
  // Runs the whole job, from the conflict check to the final name. It passes the fixture's id_,
  // which lets a test work out the partial file's predictable name beforehand.
  Result<JobOutcome> job(const fs::path& target, LocalConflictAction conflict, const CancelToken& cancel = CancelToken()) {
    return run_download(DownloadAttempt{handle_, cancel, progress_, id_, delays_.delay()},
                        DownloadSpec{"bkt", "docs/report.pdf", target, conflict});
  }
  // Leaves out HEAD requests, so a count of downloads is not disturbed by checks made with
  // HeadObject.
  std::vector<test::ScriptedRequest> gets() {
    std::vector<test::ScriptedRequest> out;
    for (auto& r : server_->requests()) {
      if (r.method == "GET") out.push_back(std::move(r));
    }
    return out;
  }
  std::unique_ptr<ScriptedServer> server_;
  S3Handle handle_;
  // Declared before temp_, whose initialiser uses it; members are initialised in the order of
  // their declaration.
  test::DataTempDir dir_;
  fs::path temp_ = dir_ / ".report.pdf.partial";
  JobProgress progress_;
  test::RecordedDelays delays_;
  Uuid id_ = Uuid::new_v4();
};

// Browsing requests that hold every slot of the endpoint's share (HEADs the server never answers)
// until stop() or the end of the test.
class BrowsingShareHeld {
 public:
  // Starts one blocked HEAD per slot, then waits up to 600 times 50 ms, 30 seconds in all, for the
  // server to log them. Running out of time is not reported here, so a test checks heads() against
  // kShare before it relies on the slots being taken.
  BrowsingShareHeld(const S3Handle& handle, ScriptedServer& server) {
    for (int i = 0; i < kShare; ++i) {
      // The thread uses stop_ and ended_ of this object, so it has to be joined before they go;
      // the destructor sees to that through stop().
      threads_.emplace_back([this, client = handle.client] {
        (void)client->head_object({"bkt", "browse", false, std::nullopt}, stop_.get_token());
        // Counted whether the HEAD succeeded or failed. As long as the count is 0, none of these
        // requests has ended and given back its slot.
        ++ended_;
      });
    }
    for (int i = 0; i < 600 && heads(server) < kShare; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~BrowsingShareHeld() { stop(); }
  static std::size_t heads(ScriptedServer& server) {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.method == "HEAD" && r.path == "/bkt/browse";
    return n;
  }
  // Can be called again, as the destructor does after a test has called it: a thread already
  // joined is no longer joinable and is passed over.
  void stop() {
    stop_.request_stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  int ended() const { return ended_.load(); }
  // Has to match the client's limit. With a lower number a slot would stay free, and the tests
  // would pass without showing anything; with a higher one the surplus HEADs would not reach the
  // server and the constructor would wait out its 30 seconds.
  static constexpr int kShare = 32;  // the slots one endpoint's other requests may hold

 private:
  std::stop_source stop_;
  std::atomic<int> ended_{0};
  std::vector<std::thread> threads_;
};

const Json kStallBrowse = Json{{"method", "HEAD"}, {"path", "/bkt/browse"}, {"response", {{"action", "stall"}}}};

// Fills the browsing share first and then expects a download to finish all the same, which it can
// only do with slots of another kind.
TEST_F(DownloadScripted, ADownloadTakesTheTransfersSlotsNotTheEndpointsShare) {
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({kStallBrowse, plain_rule(whole_answer())})}}));
  BrowsingShareHeld browsing(handle_, *server_);
  ASSERT_EQ(BrowsingShareHeld::heads(*server_), static_cast<std::size_t>(BrowsingShareHeld::kShare));
  auto done = std::async(std::launch::async, [&] { return stream(); });
  // A bounded wait turns a download stuck behind the browsing requests into a failed expectation
  // rather than a test that hangs.
  const bool answered = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the download waited for a browsing slot";
  // Shows that the download did not get through merely because a browsing request had ended and
  // freed its slot.
  EXPECT_EQ(browsing.ended(), 0);
  // Comes before done.get(): if the download were waiting for a browsing slot, get() would block
  // for as long as the HEADs hold theirs.
  browsing.stop();
  auto out = done.get();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->bytes, kData.size());
}

TEST_F(DownloadScripted, ASingleRequestUploadTakesTheTransfersSlotsNotTheEndpointsShare) {
  const fs::path file = dir_ / "up.txt";
  // The text is exactly 12 bytes long, the Content-Length that the scripted HEAD reports. At that
  // size, far under the 5 MiB threshold, the upload is a single PUT.
  test::write_bytes(file, "twelve bytes");
  Json put = Json{{"method", "PUT"}, {"path", "/bkt/up.txt"}, {"response", {{"status", 200}, {"headers", {{"ETag", "\"u\""}}}}}};
  Json head = Json{{"method", "HEAD"}, {"path", "/bkt/up.txt"},
                   {"response", {{"status", 200}, {"headers", {{"Content-Length", "12"}}}}}};
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({kStallBrowse, put, head})}}));
  BrowsingShareHeld browsing(handle_, *server_);
  ASSERT_EQ(BrowsingShareHeld::heads(*server_), static_cast<std::size_t>(BrowsingShareHeld::kShare));
  auto done = std::async(std::launch::async, [&] {
    return run_upload(UploadAttempt{handle_, test::small_part_settings(), CancelToken(), progress_, delays_.delay()},
                      UploadSpec{file, "bkt", "up.txt", RemoteConflictAction::Overwrite});
  });
  // The PUT goes out while browsing holds its share (the check that follows it is a browsing
  // request of its own and waits for the share).
  bool sent = false;
  // Watches the server's log instead of the upload's result, for up to 30 seconds, since the
  // upload as a whole cannot finish until browsing stops.
  for (int i = 0; i < 600 && !sent; ++i) {
    for (const auto& r : server_->requests()) sent = sent || r.method == "PUT";
    if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(sent) << "the upload waited for a browsing slot";
  EXPECT_EQ(browsing.ended(), 0);
  // Frees the share for the HEAD that follows the PUT; without this, done.get() below would not
  // return.
  browsing.stop();
  auto out = done.get();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->status, TransferStatus::Completed);
}

TEST_F(DownloadScripted, ACutBodyIsResumedFromTheReceivedCountGuardedByTheETag) {
  // The first GET carries no Range and falls to the plain rule, which promises 10,000 bytes and
  // cuts the body after 4,000. The resumed GET matches the ranged rule and brings the other 6,000.
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({ranged_rule(4000, rest_answer(4000, 4000)), plain_rule(whole_answer(4000))})}}));
  auto out = stream();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->bytes, 10'000u);
  ASSERT_TRUE(out->modified);
  // The scripted Last-Modified, 21 October 2015 07:28:00 GMT, in seconds since 1970.
  EXPECT_EQ(out->modified->time_since_epoch(), std::chrono::seconds(1'445'412'480));
  EXPECT_TRUE(test::read_bytes(temp_) == kData);
  const auto reqs = gets();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].header("Range"));
  EXPECT_FALSE(reqs[0].header("If-Match"));
  EXPECT_EQ(reqs[1].header("Range"), "bytes=4000-");
  EXPECT_EQ(reqs[1].header("If-Match"), "\"E1\"");
  // One wait for one break, with the attempt number counted from 1.
  EXPECT_EQ(delays_.calls, (std::vector<std::pair<ErrorCode, std::uint32_t>>{{ErrorCode::Network, 1}}));
  EXPECT_EQ(progress_.done(), 10'000u);
  EXPECT_EQ(progress_.bytes_total.load(), 10'000u);
}

TEST_F(DownloadScripted, ResumptionStopsAfterFiveBreaks) {
  // The cut comes after the headers and before the first body byte, so each answer is a fresh
  // break without progress. A plain rule is enough for the repeats, because with nothing received
  // they ask for no range.
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({plain_rule(whole_answer(0))})}}));
  auto out = stream();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, ErrorCode::Network);
  EXPECT_EQ(out.error().message, "The download stream was interrupted.");
  EXPECT_TRUE(out.error().retryable);
  const auto reqs = gets();
  // The first request and five resumptions. The sixth break ends the download without another
  // wait, which is why only five waits are recorded.
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_FALSE(reqs[1].header("Range"));  // nothing received yet: no range, but the ETag guard
  EXPECT_EQ(reqs[1].header("If-Match"), "\"E1\"");
  EXPECT_EQ(delays_.calls.size(), 5u);
}

// In each row the first answer breaks after 4,000 bytes and the resumed one cannot be joined to
// them: the guard failed, the range starts elsewhere, or the ETag belongs to another version.
// Appending any of these would mix contents in one file.
TEST_F(DownloadScripted, AResumedAnswerThatDoesNotFitFailsWithoutWritingIt) {
  struct Row {
    const char* name;
    Json resumed;
    ErrorCode code;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"object changed (412)",
       Json{{"status", 412}, {"body", "<Error><Code>PreconditionFailed</Code><Message>m</Message></Error>"}},
       ErrorCode::PreconditionFailed, "The object was modified during the download. Retry to download the new version."},
      {"206 from the wrong byte", rest_answer(0, 0), ErrorCode::Integrity,
       "The resumed download did not continue at byte 4000. Nothing more was written."},
      {"range ignored (200) for another version",
       Json{{"status", 200}, {"headers", {{"ETag", "\"E2\""}, {"Content-Length", "10000"}}}, {"body", kData}},
       ErrorCode::PreconditionFailed, "The object was modified during the download. Retry to download the new version."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove(temp_);  // the temporary file is always a new one
    // Also clears the request log and the earlier rules, so each row starts its exchange from the
    // beginning.
    ASSERT_TRUE(server_->reset());
    ASSERT_TRUE(server_->load(Json{{"rules", Json::array({ranged_rule(4000, r.resumed), plain_rule(whole_answer(4000))})}}));
    auto out = stream();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, r.code);
    EXPECT_EQ(out.error().message, r.message);
    EXPECT_FALSE(out.error().retryable);
    // Just the bytes received before the cut: the body of the refused answer did not reach the
    // file.
    EXPECT_EQ(fs::file_size(temp_), 4000u);
  }
}

// A server that ignores the range answers the whole object: the file starts again at byte 0.
TEST_F(DownloadScripted, ARangeAnsweredWithTheWholeObjectStartsTheFileAgain) {
  // The repeated 200 carries the same ETag "E1" as the first answer, which is what allows the
  // download to take it from the start.
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({ranged_rule(4000, whole_answer()), plain_rule(whole_answer(4000))})}}));
  auto out = stream();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->bytes, 10'000u);
  EXPECT_TRUE(test::read_bytes(temp_) == kData);
  // The count goes back along with the file. Had the first 4,000 bytes stayed in it, the total
  // would be 14,000.
  EXPECT_EQ(progress_.done(), 10'000u);
  EXPECT_EQ(gets().size(), 2u);
}

// Without an ETag on either answer nothing shows the whole object answered again is the version
// the first bytes came from.
TEST_F(DownloadScripted, ARangeAnsweredWithTheWholeObjectWithoutETagsFails) {
  const Json headers = Json::array({Json::array({"Content-Length", std::to_string(kData.size())})});
  Json cut = {{"status", 200}, {"headers", headers}, {"body", kData}, {"cut_after", 4000}};
  Json again = {{"status", 200}, {"headers", headers}, {"body", kData}};
  // Written out instead of using ranged_rule, which demands If-Match: without an ETag on the first
  // answer there is no value to send in it.
  Json ranged = {{"method", "GET"}, {"path", kObject}, {"headers", {{"Range", "bytes=4000-"}}}, {"response", again}};
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({ranged, plain_rule(cut)})}}));
  auto out = stream();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, ErrorCode::PreconditionFailed);
  EXPECT_EQ(out.error().message, "The object was modified during the download. Retry to download the new version.");
  EXPECT_EQ(fs::file_size(temp_), 4000u);
  EXPECT_EQ(gets().size(), 2u);
}

// Here the request itself is refused, so the error goes straight to the caller after one GET. This
// differs from a 200 whose body breaks at byte 0, which is resumed.
TEST_F(DownloadScripted, AFailureBeforeAnyByteIsNotResumed) {
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({plain_rule(Json{{"status", 503}, {"body", "busy"}})})}}));
  auto out = stream();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, ErrorCode::Throttled);
  EXPECT_EQ(gets().size(), 1u);
  EXPECT_TRUE(delays_.calls.empty());
}

// With neither a Content-Length nor a listed size the expected size counts as 0, so the five bytes
// of "hello" are too many. Setting content_length to false keeps the header out of the scripted
// answer.
TEST_F(DownloadScripted, AnAnswerWithoutLengthFailsTheCountCheck) {
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({plain_rule(
      Json{{"status", 200}, {"headers", {{"ETag", "\"E1\""}}}, {"body", "hello"}, {"content_length", false}})})}}));
  auto out = stream();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, ErrorCode::Integrity);
  EXPECT_EQ(out.error().message, "Received 5 bytes but the object has 0 bytes.");
}

// A body that goes on past the object's size (no Content-Length, so only the listed size or
// nothing tells the size) is stopped there: nothing past it is written, and the call ends although
// the server would send for ever. A body of exactly the listed size is the object.
TEST_F(DownloadScripted, ABodyPastTheObjectsSizeIsStoppedThere) {
  const Json endless = Json{{"status", 200}, {"headers", {{"ETag", "\"E1\""}}}, {"body_repeat", Json::array({"0123456789abcdef", 4096})},
                            {"content_length", false}, {"endless", true}};
  // The counterpart of the endless body: it stops by itself at 1,000 bytes, so the size check must
  // not reject a body merely for lacking a length.
  const Json exact = Json{{"status", 200}, {"headers", {{"ETag", "\"E1\""}}}, {"body", kData.substr(0, 1000)},
                          {"content_length", false}};
  struct Row {
    const char* name;
    Json answer;
    std::uint64_t listed;
    bool completes;
  };
  const std::vector<Row> rows = {
      {"endless body, 1,000 bytes listed", endless, 1000, false},
      {"endless body, size not known", endless, 0, false},
      {"1,000 bytes without a length, 1,000 listed", exact, 1000, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove(temp_);
    // The progress object outlives the row; without a restart the bytes of an earlier row would
    // count towards the limit checked below.
    progress_.restart();
    ASSERT_TRUE(server_->reset());
    ASSERT_TRUE(server_->load(Json{{"rules", Json::array({plain_rule(r.answer)})}}));
    // Calls download_object directly because stream() has no way to pass the listed size, the last
    // field here.
    auto out = download_object(ObjectDownload{*handle_.client, "bkt", "docs/report.pdf", temp_, CancelToken(), progress_,
                                              delays_.delay(), -1, r.listed});
    if (r.completes) {
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(out->bytes, r.listed);
      EXPECT_TRUE(test::read_bytes(temp_) == kData.substr(0, 1000));
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, ErrorCode::Integrity);
    // Only the two ends of the message are fixed. The number of bytes received when the excess is
    // noticed depends on how the body arrives in chunks.
    EXPECT_TRUE(out.error().message.starts_with("Received ")) << out.error().message;
    EXPECT_TRUE(out.error().message.ends_with(" but the object has " + std::to_string(r.listed) + " bytes."))
        << out.error().message;
    EXPECT_FALSE(out.error().retryable);
    // An upper bound, not an exact size: the rule is that nothing beyond the listed size is
    // written. For the row with size 0 it means an empty file.
    EXPECT_LE(fs::file_size(temp_), r.listed);
    EXPECT_LE(progress_.done(), r.listed);
    EXPECT_EQ(gets().size(), 1u);  // stopped, not resumed
  }
}

// The job hands the listed size down: an endless body of a listed object fails the job and leaves
// neither the temporary file nor a target.
TEST_F(DownloadScripted, AnEndlessBodyFailsTheJobAndLeavesNoFile) {
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({plain_rule(Json{
      {"status", 200}, {"body_repeat", Json::array({"x", 65536})}, {"content_length", false}, {"endless", true}})})}}));
  const fs::path target = dir_ / "out" / "report.pdf";
  auto out = run_download(DownloadAttempt{handle_, CancelToken(), progress_, id_, delays_.delay()},
                          DownloadSpec{"bkt", "docs/report.pdf", target, LocalConflictAction::Rename, 1000});
  // Run through the job rather than the stream, because the job is what removes the partial file
  // after a failure.
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, ErrorCode::Integrity);
  EXPECT_LE(progress_.done(), 1000u);
  // The target's folder was made for the download and remains, but it holds neither a partial file
  // nor report.pdf.
  EXPECT_TRUE(folder_names(target.parent_path()).empty());
}

// Something is at the target before the job starts, so the policy is applied to a conflict known
// from the outset. The table pairs each policy with the status, the message and the place of the
// bytes; a folder at the target cannot be overwritten and ends in a conflict error.
TEST_F(DownloadScripted, EveryLocalConflictPolicyBeforeTheDownload) {
  struct Row {
    const char* name;
    LocalConflictAction conflict;
    bool folder_in_the_way;
    std::optional<TransferStatus> status;  // none: fails
    std::optional<std::string> message;
    std::string file;         // where the object's bytes land
    std::string old_content;  // what report.pdf holds afterwards
  };
  const std::vector<Row> rows = {
      {"rename", LocalConflictAction::Rename, false, TransferStatus::Completed, "Saved as \"report (1).pdf\".",
       "report (1).pdf", "old"},
      {"overwrite", LocalConflictAction::Overwrite, false, TransferStatus::Completed, std::nullopt, "report.pdf", ""},
      {"skip", LocalConflictAction::Skip, false, TransferStatus::Skipped, "A file with this name already exists.", "",
       "old"},
      {"overwrite a folder", LocalConflictAction::Overwrite, true, std::nullopt, std::nullopt, "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A folder for each row, so that a "report (1).pdf" saved by the rename row cannot influence
    // the next one.
    test::DataTempDir dir;
    ASSERT_TRUE(server_->reset());
    ASSERT_TRUE(server_->load(Json{{"rules", Json::array({plain_rule(whole_answer())})}}));
    const fs::path target = dir / "report.pdf";
    if (r.folder_in_the_way) fs::create_directory(target);
    else test::write_bytes(target, "old");
    auto out = job(target, r.conflict);
    if (!r.status) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().code, ErrorCode::Conflict);
      EXPECT_EQ(out.error().message, "A folder with this name already exists.");
      // The folder in the way is still there and no partial file lies beside it.
      EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"report.pdf"});
      continue;
    }
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->status, *r.status);
    EXPECT_EQ(out->message, r.message);
    // Empty strings in the table switch a check off: file is empty where nothing is saved, and
    // old_content where the old text is not expected to survive.
    if (!r.file.empty()) {
      EXPECT_TRUE(test::read_bytes(dir / r.file) == kData);
    }
    if (!r.old_content.empty()) {
      EXPECT_EQ(test::read_bytes(target), r.old_content);
    }
    if (r.file == "report (1).pdf") {
      EXPECT_EQ(out->final_path, dir / "report (1).pdf");
    }
    // Skipping is decided from the local folder alone, so the object is not fetched at all.
    if (r.conflict == LocalConflictAction::Skip) {
      EXPECT_TRUE(gets().empty());
    }
  }
}

// The target is free when the job starts and taken by the time the bytes are complete, so the
// policy has to be applied a second time when the file gets its final name. Skip then drops the
// finished download, and rename moves on to the next free name.
TEST_F(DownloadScripted, ATargetCreatedDuringTheDownloadIsNeverReplacedUnlessOverwriting) {
  struct Row {
    const char* name;
    LocalConflictAction conflict;
    TransferStatus status;
    std::optional<std::string> message;
    std::vector<std::string> files;
    std::string report;  // report.pdf afterwards
  };
  const std::vector<Row> rows = {
      {"skip", LocalConflictAction::Skip, TransferStatus::Skipped, "A file with this name appeared during the download.",
       {"report.pdf"}, "theirs"},
      {"rename", LocalConflictAction::Rename, TransferStatus::Completed, "Saved as \"report (1).pdf\".",
       {"report (1).pdf", "report.pdf"}, "theirs"},
      {"overwrite", LocalConflictAction::Overwrite, TransferStatus::Completed, std::nullopt, {"report.pdf"}, kData},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    test::DataTempDir dir;
    ASSERT_TRUE(server_->reset());
    // The cut at byte 4,000 is what makes the job wait, and the wait is the moment the hook below
    // uses to create the rival file.
    ASSERT_TRUE(server_->load(Json{{"rules", Json::array({ranged_rule(4000, rest_answer(4000, 4000)), plain_rule(whole_answer(4000))})}}));
    const fs::path target = dir / "report.pdf";
    // Holds a reference to this row's target, so it is set anew in each row before the job runs.
    delays_.on_wait = [&] { test::write_bytes(target, "theirs"); };  // while the download is resumed
    auto out = job(target, r.conflict);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->status, r.status);
    EXPECT_EQ(out->message, r.message);
    EXPECT_EQ(folder_names(dir.path()), r.files);  // no temporary file left
    EXPECT_TRUE(test::read_bytes(target) == r.report);
    if (r.conflict == LocalConflictAction::Rename) {
      EXPECT_TRUE(test::read_bytes(dir / "report (1).pdf") == kData);
    }
  }
}

// The server sends 4,000 of 10,000 bytes and then stalls, so the download is certain to be
// unfinished when the cancellation comes.
TEST_F(DownloadScripted, CancellingMidDownloadLeavesNeitherTemporaryNorTargetFile) {
  Json stall = {{"status", 200}, {"headers", get_headers(kData.size())}, {"body", kData}, {"stall_after", 4000}};
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({plain_rule(stall)})}}));
  CancelToken cancel;
  // Cancels once the 4,000 bytes have been counted. The stop token ends the loop if the job
  // returns early: the jthread asks for a stop and joins when it is destroyed, which would
  // otherwise wait for progress that no longer comes.
  std::jthread watcher([&](std::stop_token st) {
    while (!st.stop_requested() && progress_.done() < 4000) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    cancel.cancel();
  });
  const fs::path target = dir_ / "sub" / "report.pdf";
  auto out = job(target, LocalConflictAction::Rename, cancel);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, ErrorCode::Cancelled);
  // The folder made for the target stays, empty.
  EXPECT_TRUE(folder_names(dir_ / "sub").empty());
}

// A link or a file planted at the temporary file's predictable name is neither followed nor
// reused: the bytes go to a new file of an unpredictable name, and what was planted stays as it was.
TEST_F(DownloadScripted, APlantedTemporaryNameIsNeverFollowedOrReused) {
  // The link case would show a write that passes through to the victim, the file case one that
  // truncates or appends to what is already there.
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "link" : "file");
    test::DataTempDir dir;
    test::DataTempDir elsewhere;
    const fs::path victim = elsewhere / "victim";
    test::write_bytes(victim, "precious");
    ASSERT_TRUE(server_->reset());
    ASSERT_TRUE(server_->load(Json{{"rules", Json::array({plain_rule(whole_answer())})}}));
    const fs::path target = dir / "report.pdf";
    // Computed from the same target and id_ that job() uses, so it is the predictable name
    // belonging to this very download.
    const fs::path planted = partial_download_path(target, id_);
    if (link) fs::create_symlink(victim, planted);
    else test::write_bytes(planted, "theirs");
    auto out = job(target, LocalConflictAction::Rename);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->status, TransferStatus::Completed);
    EXPECT_TRUE(test::read_bytes(target) == kData);
    EXPECT_EQ(test::read_bytes(victim), "precious");
    // Exactly two entries: the job's own temporary file is gone, and the planted one was not
    // cleaned away in its place.
    EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{planted.filename().string(), "report.pdf"}));
    if (link) {
      // is_symlink looks at the entry itself, so this shows that the link was not replaced by a
      // regular file.
      EXPECT_TRUE(fs::is_symlink(planted));
    } else {
      EXPECT_EQ(test::read_bytes(planted), "theirs");
    }
  }
}

// A folder below the destination that is a link is refused like a folder never granted, before
// anything is requested or created on the far side.
TEST_F(DownloadScripted, AFolderReachedThroughALinkIsRefused) {
  test::DataTempDir elsewhere;
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({plain_rule(whole_answer())})}}));
  fs::create_symlink(elsewhere.path(), dir_ / "dl");
  // The link is once the target's own folder and once a folder further up, with "sub" below it not
  // existing yet. Both are refused with a message that names the link, not the deeper folder.
  for (const fs::path& target : {dir_ / "dl" / "report.pdf", dir_ / "dl" / "sub" / "report.pdf"}) {
    SCOPED_TRACE(target.string());
    auto out = job(target, LocalConflictAction::Rename);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, ErrorCode::PathNotPermitted);
    EXPECT_EQ(out.error().message, "Ostrel was not given access to \"" + (dir_ / "dl").string() +
                                       "\". Choose it with the file picker or drag it onto the window.");
  }
  // A key that ends in a slash takes the folder path, which creates directories without
  // downloading, so the refusal has to hold there as well.
  auto folder = run_download(DownloadAttempt{handle_, CancelToken(), progress_, id_, delays_.delay()},
                             DownloadSpec{"bkt", "dl/a/", dir_ / "dl" / "a", LocalConflictAction::Rename});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, ErrorCode::PathNotPermitted);
  // Looks on the far side of the link: not even the "sub" or "a" folder was made there.
  EXPECT_TRUE(folder_names(elsewhere.path()).empty());
  EXPECT_TRUE(gets().empty());
}

// While another process keeps exchanging a folder of the destination with a link to a folder
// outside it (renameat2 RENAME_EXCHANGE, as fast as it can), hundreds of downloads into that folder
// never create anything on the far side of the link: each file lands in the real folder, wherever
// it is at that moment, or the job is refused.
TEST_F(DownloadScripted, AFolderSwappedForALinkDuringDownloadsNeverLetsAFileOutside) {
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({plain_rule(whole_answer())})}}));
  test::DataTempDir outside;
  const fs::path sub = dir_ / "sub";
  const fs::path link = dir_ / "swap";
  fs::create_directory(sub);
  fs::create_symlink(outside.path(), link);
  std::atomic<bool> done{false};
  std::atomic<int> swaps{0};
  // Each exchange swaps the two names in one atomic step, so "sub" is at any moment either the
  // real folder or the link, and a job does not find the name missing.
  std::thread swapper([&] {
    while (!done.load()) {
      if (::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  constexpr int kFiles = 400;
  constexpr int kWorkers = 4;
  std::atomic<int> placed{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    // The index w is captured by value because the loop goes on changing it. Each worker strides
    // by four: worker 1 takes files 1, 5, 9 and so on up to 397, so no two workers share a target.
    workers.emplace_back([&, w] {
      // One progress object per worker, while delays_ is shared by all of them and guarded by its
      // own mutex.
      JobProgress progress;
      for (int i = w; i < kFiles; i += kWorkers) {
        const fs::path target = sub / ("f" + std::to_string(i) + ".bin");
        // A second target one folder deeper makes the job create a directory too, which must not
        // appear on the far side either.
        const fs::path nested = sub / ("d" + std::to_string(i)) / "g.bin";
        for (const fs::path& t : {target, nested}) {
          auto out = run_download(DownloadAttempt{handle_, CancelToken(), progress, Uuid::new_v4(), delays_.delay()},
                                  DownloadSpec{"bkt", "docs/report.pdf", t, LocalConflictAction::Rename});
          // Either outcome is allowed, as it depends on where the swap stands; the checks after
          // the loop are about where the files ended up.
          if (out) ++placed;
          else ++refused;
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  // Set only after the workers are joined, so the swapping goes on for as long as downloads run.
  done = true;
  // After this the names stand still. An odd number of swaps leaves the link at "sub" and the real
  // folder at "swap", so the folder has to be looked up before it is searched.
  swapper.join();
  // On a file system that does not support the exchange no swap would succeed, and the remaining
  // checks would pass without having tested anything.
  EXPECT_GT(swaps.load(), 0);
  // Two targets for each of the 400 files, so 800 outcomes are accounted for.
  EXPECT_EQ(placed.load() + refused.load(), 2 * kFiles);
  EXPECT_TRUE(folder_names(outside.path()).empty()) << folder_names(outside.path()).size() << " entries outside";
  // Whatever was placed is whole and sits in the real folder, never beside a temporary file.
  const fs::path real = fs::is_symlink(sub) ? link : sub;
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(real)) {
    if (!e.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(e.path().extension(), ".bin") << e.path();
    EXPECT_TRUE(test::read_bytes(e.path()) == kData) << e.path();
  }
  // Ties the reported successes to the files on disk: a success whose file went elsewhere, or a
  // file left by a refused job, would break the equality.
  EXPECT_EQ(files, static_cast<std::size_t>(placed.load()));
}

// A marker listed with content says that its bytes were not saved.
TEST_F(DownloadScripted, AFolderKeyBecomesAFolderWithoutARequest) {
  struct Row {
    std::uint64_t listed;
    std::optional<std::string> message;
  };
  const std::vector<Row> rows = {
      {0, std::nullopt},
      {12, "Folder created; the folder marker's 12 bytes of content were not saved."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.listed);
    // The parent, "a0" or "a12", does not exist either, so the job has to make both levels.
    const fs::path target = dir_ / ("a" + std::to_string(r.listed)) / "b";
    auto out = run_download(DownloadAttempt{handle_, CancelToken(), progress_, id_, delays_.delay()},
                            DownloadSpec{"bkt", "a/b/", target, LocalConflictAction::Rename, r.listed});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->status, TransferStatus::Completed);
    EXPECT_EQ(out->message, r.message);
    EXPECT_TRUE(fs::is_directory(target));
  }
  // No script was loaded and no request of any method was logged: the slash at the end of the key
  // is enough to decide, and the size comes from the listing.
  EXPECT_TRUE(server_->requests().empty());
}

// A 200 that is not the object asked for: a length other than the listed size, or an S3 error
// document, fails the job with nothing kept, unless HeadObject shows the object is that answer
// (it changed since it was listed, or it is an XML file that reads like an error).
TEST_F(DownloadScripted, AnAnswerThatIsNotTheObjectFailsAndKeepsNothing) {
  const std::string error_doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code><Message>Access Denied</Message>"
      "<RequestId>R1</RequestId></Error>";
  const Json error_answer = Json{{"status", 200},
                                 {"headers", {{"Content-Type", "application/xml"}, {"ETag", "\"X\""}}},
                                 {"body", error_doc}};
  // Builds the HeadObject answer that settles a doubtful download: the GET is accepted when length
  // and ETag here describe the same object.
  const auto head = [](std::size_t length, const std::string& etag) {
    return Json{{"method", "HEAD"}, {"path", kObject},
                {"response", {{"status", 200}, {"headers", {{"Content-Length", std::to_string(length)}, {"ETag", etag}}}}}};
  };
  const std::string doc_length = std::to_string(error_doc.size());
  struct Row {
    const char* name;
    Json get;
    Json head;
    std::uint64_t listed;
    std::optional<std::string> message;  // none: completes
    std::string detail;
  };
  // In the first two rows HEAD describes a 10,000-byte object, not the error document that GET
  // returned, so the job fails. In the third, HEAD confirms the 10,000 bytes received although
  // 1,000 were listed. In the fourth, the document's own length and ETag "X" come back, so the XML
  // is the object itself.
  const std::vector<Row> rows = {
      {"error document, 10,000 bytes listed", error_answer, head(10'000, "\"E1\""), 10'000,
       "The server answered with " + doc_length + " bytes but the object has 10000 bytes.", ""},
      {"error document, size not known", error_answer, head(10'000, "\"E1\""), 0,
       "The server answered with an error document instead of the object.", "AccessDenied: Access Denied"},
      {"object changed since it was listed", whole_answer(), head(10'000, "\"E1\""), 1000, std::nullopt, ""},
      {"an XML object that reads like an error", error_answer, head(error_doc.size(), "\"X\""), 0, std::nullopt, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(server_->reset());
    ASSERT_TRUE(server_->load(Json{{"rules", Json::array({plain_rule(r.get), r.head})}}));
    progress_.restart();
    // The row's name serves as a folder name, so it must not contain a slash. A folder for each
    // row keeps the listings below apart.
    const fs::path target = dir_ / r.name / "report.pdf";
    auto out = run_download(DownloadAttempt{handle_, CancelToken(), progress_, id_, delays_.delay()},
                            DownloadSpec{"bkt", "docs/report.pdf", target, LocalConflictAction::Rename, r.listed});
    if (!r.message) {
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(folder_names(target.parent_path()), std::vector<std::string>{"report.pdf"});
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, ErrorCode::Integrity);
    EXPECT_EQ(out.error().message, *r.message);
    EXPECT_EQ(out.error().detail.value_or(""), r.detail);
    EXPECT_FALSE(out.error().retryable);
    // The answer was rejected as a whole: neither the error document nor a partial file remains in
    // the target's folder.
    EXPECT_TRUE(folder_names(target.parent_path()).empty());
  }
}

}  // namespace
}  // namespace ostrel::transfers
