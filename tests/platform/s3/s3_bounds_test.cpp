// Requests that never end, answers that are not what they claim, and CRC64NVME: the S3 client
// against servers that drip, stay silent, send endless bodies, huge headers or wrong documents.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/runtime/queued_wait.hpp"
#include "platform/s3/checksum.hpp"
#include "platform/s3/client.hpp"
#include "support/scripted_server.hpp"

using namespace ostrel;
using namespace ostrel::s3;
using ostrel::test::ScriptedServer;

namespace {

// Gives each test its own scripted server and the helpers to build clients against it. A test
// loads the answers, makes a client from a possibly adjusted config, and then looks at the result
// and at the requests the server recorded.
class Bounds : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = ScriptedServer::start();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use server_
    // without checking it.
    ASSERT_TRUE(server_) << "the scripted server did not start";
  }

  // The static form takes an endpoint so that a test can point a client at a second server; the
  // one below fills in this test's own.
  static ClientConfig config(const std::string& endpoint) {
    ClientConfig cfg;
    cfg.region = "us-east-1";
    cfg.endpoint_url = endpoint;
    // With path style the bucket is part of the path, which is why the rules below match paths
    // such as "/b/k".
    cfg.force_path_style = true;
    // With one attempt a failure comes from a single answer. Tests about retrying raise this, and
    // the short backoffs keep them quick.
    cfg.max_attempts = 1;
    cfg.initial_backoff = std::chrono::milliseconds(10);
    cfg.max_backoff = std::chrono::milliseconds(20);
    cfg.transport.allow_http = true;
    cfg.credentials = static_credentials({"AKIDTEST", SecretString("secret"), std::nullopt, std::nullopt});
    return cfg;
  }
  ClientConfig config() const { return config(server_->endpoint()); }

  static std::shared_ptr<S3Client> make(const ClientConfig& cfg) {
    auto c = S3Client::create(cfg);
    EXPECT_TRUE(c);
    return *c;
  }

  // Reads a streamed body to its end; the failure that ended it, if any.
  static std::optional<Failure> drain(ObjectBody& body) {
    // There are three outcomes for each read: an error ends the body with a failure, an empty
    // value is its regular end, and a chunk is dropped so that the next can be read. Failures
    // found after the headers, such as a checksum mismatch or a stall, show up here and not in
    // get_object.
    for (;;) {
      auto ch = body.next({});
      if (!ch) return ch.error();
      if (!*ch) return std::nullopt;
    }
  }

  std::unique_ptr<ScriptedServer> server_;
};

TEST(Crc64Nvme, PublishedCheckValueAndChunking) {
  struct Row {
    std::string data;
    const char* base64;
  };
  // CRC-64/NVME check value 0xae8b14860a799888 over "123456789"; "hello" and the empty input
  // from an independent bitwise computation.
  const Row rows[] = {{"123456789", "rosUhgp5mIg="}, {"hello", "M3eFcAZSQlc="}, {"", "AAAAAAAAAAA="}};
  // The base64 text encodes the eight bytes with the highest first: 0xae 0x8b 0x14 becomes "rosU".
  for (const auto& r : rows) {
    auto h = make_hasher(ChecksumAlgorithm::crc64nvme);
    ASSERT_TRUE(h);
    h->update(r.data);
    EXPECT_EQ(h->finish_base64(), r.base64) << r.data;
  }
  // Eight-byte steps and byte steps agree whatever the split.
  std::string data;
  // 131 is odd, so the values run through all 256 bytes before they repeat, including those that
  // are negative where char is signed.
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>((i * 131 + 7) & 0xff));
  auto whole = make_hasher(ChecksumAlgorithm::crc64nvme);
  whole->update(data);
  const std::string want = whole->finish_base64();
  // The steps lie below, at and above eight bytes, so pieces start at different places relative to
  // an eight-byte step. 999 leaves a last piece of one byte, and substr shortens the last piece to
  // what is left.
  for (std::size_t step : {1u, 3u, 7u, 8u, 9u, 64u, 999u}) {
    auto h = make_hasher(ChecksumAlgorithm::crc64nvme);
    for (std::size_t i = 0; i < data.size(); i += step) h->update(std::string_view(data).substr(i, step));
    EXPECT_EQ(h->finish_base64(), want) << step;
  }
}

TEST_F(Bounds, FullObjectCrc64NvmeIsValidated) {
  // Both answers carry the checksum of "hello", but the second body ends in a capital O. The first
  // leaves the checksum type out and is still validated as a whole object.
  ASSERT_TRUE(server_->load(Json{
      {"rules",
       {{{"path", "/b/good"},
         {"response", {{"status", 200}, {"body", "hello"}, {"headers", {{"x-amz-checksum-crc64nvme", "M3eFcAZSQlc="}}}}}},
        {{"path", "/b/bad"},
         {"response",
          {{"status", 200},
           {"body", "hellO"},
           {"headers", {{"x-amz-checksum-crc64nvme", "M3eFcAZSQlc="}, {"x-amz-checksum-type", "FULL_OBJECT"}}}}}}}}}));
  auto c = make(config());
  auto good = c->get_object({.bucket = "b", .key = "good"}, {});
  ASSERT_TRUE(good) << good.error().display();
  auto ok = drain(**good);
  EXPECT_FALSE(ok) << ok->display();
  auto bad = c->get_object({.bucket = "b", .key = "bad"}, {});
  // The call itself succeeds even for the bad object, because the checksum can be compared only
  // after the last byte. The mismatch has to come out of the drain.
  ASSERT_TRUE(bad) << bad.error().display();
  auto fail = drain(**bad);
  ASSERT_TRUE(fail);
  EXPECT_EQ(fail->text, "checksum mismatch");
}

TEST_F(Bounds, UploadPartSendsCrc64Nvme) {
  ASSERT_TRUE(server_->load(Json{{"default", {{"status", 200}, {"headers", {{"ETag", "\"p\""}}}}}}));
  auto r = make(config())->upload_part(
      {.bucket = "b", .key = "k", .upload_id = "u", .part_number = 1, .body = memory_body("123456789"),
       .checksum_algorithm = "CRC64NVME"},
      {});
  ASSERT_TRUE(r) << r.error().display();
  // This is the check value of "123456789" from the table above, so the upload is tied to a known
  // answer and not to the client's own hasher.
  EXPECT_EQ(server_->requests().at(0).header("x-amz-checksum-crc64nvme"), "rosUhgp5mIg=");
}

TEST_F(Bounds, DripBelowTheLowSpeedLimitFailsAStreamedBody) {
  // 2 bytes every half second: 4 bytes a second, under the default floor of the stall detector.
  ASSERT_TRUE(server_->load(
      Json{{"default", {{"status", 200}, {"body_repeat", {"x", 400}}, {"drip", {2, 0.5}}}}}));
  // Ties the test to the default limits: the floor must lie above the drip's 4 bytes a second, and
  // one window at that floor must come to no more than 1,024 bytes.
  EXPECT_LT(TransportOptions{}.low_speed_bytes * TransportOptions{}.low_speed_time.count(), 1025);
  EXPECT_GT(TransportOptions{}.low_speed_bytes, 4);
  auto cfg = config();
  // Only the window is shortened, so the default floor is what gets tested. Left alone, the 400
  // bytes would take about 100 s to arrive.
  cfg.transport.low_speed_time = std::chrono::seconds(2);
  auto g = make(cfg)->get_object({.bucket = "b", .key = "k"}, {});
  ASSERT_TRUE(g) << g.error().display();
  auto fail = drain(**g);
  ASSERT_TRUE(fail) << "the drip passed the stall detector";
  // The headers had arrived, so the failure belongs to the stream, with the timeout kept as its
  // cause.
  EXPECT_EQ(fail->kind, FailureKind::stream);
  EXPECT_EQ(fail->connector, ConnectorErrorKind::timeout);
}

TEST_F(Bounds, AnswersReadWholeEndWithinTheirLimit) {
  // Fast enough for any stall detector, but endless for a listing; and a server that never
  // answers a HEAD; and a 404 whose body never ends.
  ASSERT_TRUE(server_->load(Json{
      {"rules",
       {{{"method", "GET"}, {"path", "/b"},
         {"response", {{"status", 200}, {"body_repeat", {"<a/>", 100000}}, {"drip", {200, 0.1}}}}},
        {{"method", "HEAD"}, {"response", {{"action", "stall"}}}},
        {{"method", "GET"}, {"path", "/b/missing"},
         {"response", {{"status", 404}, {"body_repeat", {"<Error>", 1000000}}, {"drip", {500, 0.1}}}}}}}}));
  auto cfg = config();
  // Three attempts of 800 ms would take 2.4 s, more than the 2 s allowed for the whole operation,
  // so both limits matter. The listing's 400,000 bytes at 2,000 a second would need about 200 s.
  cfg.max_attempts = 3;
  cfg.answer_attempt_timeout = std::chrono::milliseconds(800);
  cfg.answer_operation_timeout = std::chrono::milliseconds(2000);
  auto c = make(cfg);

  auto list = c->list_objects_v2({.bucket = "b"}, {});
  ASSERT_FALSE(list);
  // The answer ends at its limit; on a loaded machine the last attempt can also end while it is
  // still being dispatched, which is the same bounded end.
  EXPECT_TRUE(list.error().kind == FailureKind::timeout || list.error().kind == FailureKind::dispatch)
      << list.error().display();

  // Clears the recorded requests, so that the bound of three below counts the HEAD attempts alone.
  server_->reset();
  ASSERT_TRUE(server_->load(Json{{"rules", {{{"method", "HEAD"}, {"response", {{"action", "stall"}}}}}}}));
  auto head = c->head_object({.bucket = "b", .key = "k"}, {});
  ASSERT_FALSE(head);
  // As for the listing: a last attempt that ends while still being dispatched is the same end.
  EXPECT_TRUE(head.error().kind == FailureKind::timeout || head.error().kind == FailureKind::dispatch)
      << head.error().display();
  EXPECT_LE(server_->requests().size(), 3u);

  server_->reset();
  ASSERT_TRUE(server_->load(Json{
      {"default", {{"status", 404}, {"body_repeat", {"<Error>", 1000000}}, {"drip", {500, 0.1}}}}}));
  // The headers must arrive within the attempt even on a loaded machine; reading the dripping
  // body to the 64 KiB cap would take 13 s, so the answer is still cut by its time.
  cfg.answer_attempt_timeout = std::chrono::seconds(8);
  cfg.answer_operation_timeout = std::chrono::seconds(30);
  // A new client is made because the limits were changed after the first one was created.
  auto missing = make(cfg)->get_object({.bucket = "b", .key = "missing"}, {});
  ASSERT_FALSE(missing);
  // The status had arrived before the body was cut, so the failure is reported as a 404 answer and
  // not as a timeout.
  EXPECT_EQ(missing.error().status, 404) << missing.error().display();
  EXPECT_EQ(missing.error().kind, FailureKind::response);
}

TEST_F(Bounds, LongRunningCopiesAreExemptFromBothLimits) {
  // White space first, as S3 sends while it copies, then the result: slower than the stall
  // detector's floor and longer than an answer's limit.
  const std::string body = std::string(48, ' ') + "<CopyObjectResult><ETag>\"c\"</ETag></CopyObjectResult>";
  const std::string part = std::string(48, ' ') + "<CopyPartResult><ETag>\"p\"</ETag></CopyPartResult>";
  const std::string done = std::string(48, ' ') +
                           "<CompleteMultipartUploadResult><ETag>\"m\"</ETag></CompleteMultipartUploadResult>";
  // A part copy is a PUT as well and fits both PUT rules. The rule with the part number stands
  // first, and the etag expected below is the one from its answer, while the plain copy has no
  // part number and gets the second.
  ASSERT_TRUE(server_->load(Json{
      {"rules",
       {{{"method", "PUT"}, {"query", {{"partNumber", "1"}}},
         {"response", {{"status", 200}, {"body", part}, {"drip", {8, 0.25}}}}},
        {{"method", "PUT"}, {"response", {{"status", 200}, {"body", body}, {"drip", {8, 0.25}}}}},
        {{"method", "POST"}, {"response", {{"status", 200}, {"body", done}, {"drip", {8, 0.25}}}}}}}}));
  auto cfg = config();
  cfg.transport.low_speed_bytes = 1000;
  cfg.transport.low_speed_time = std::chrono::seconds(1);
  cfg.answer_attempt_timeout = std::chrono::milliseconds(500);
  cfg.answer_operation_timeout = std::chrono::milliseconds(500);
  auto c = make(cfg);
  auto copy = c->copy_object({.bucket = "b", .key = "dst", .source_bucket = "b", .source_key = "src"}, {});
  ASSERT_TRUE(copy) << copy.error().display();
  // The quotes belong to the etag and are kept as the server sent them.
  EXPECT_EQ(copy->etag, "\"c\"");
  auto part_copy = c->upload_part_copy(
      {.bucket = "b", .key = "dst", .upload_id = "u", .part_number = 1, .source_bucket = "b", .source_key = "src"},
      {});
  ASSERT_TRUE(part_copy) << part_copy.error().display();
  EXPECT_EQ(part_copy->etag, "\"p\"");
  // The completion is a POST with the same slow answer, so it needs the exemption just as the
  // copies do.
  auto complete = c->complete_multipart_upload({"b", "dst", "u", {{.part_number = 1, .etag = "\"p\""}}}, {});
  ASSERT_TRUE(complete) << complete.error().display();
  EXPECT_EQ(complete->etag, "\"m\"");
}

TEST_F(Bounds, AStuckEndpointTakesOnlyItsShareOfSlots) {
  // The second server stands for an endpoint that works. It has to be separate because the share
  // is counted by endpoint.
  auto healthy = ScriptedServer::start();
  ASSERT_TRUE(healthy);
  ASSERT_TRUE(server_->load(Json{{"default", {{"action", "stall"}}}}));
  ASSERT_TRUE(healthy->load(Json{{"default", {{"status", 200}}}}));
  auto stuck = make(config());
  auto fine = make(config(healthy->endpoint()));

  // More calls than the share of 32, so eight are left waiting without having sent a request.
  constexpr int kStuck = 40;
  // The calls below take their token from here, so one request ends both those waiting for an
  // answer and those still queued.
  std::stop_source stop;
  std::atomic<int> ended{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kStuck; ++i) {
    threads.emplace_back([&] {
      (void)stuck->head_object({.bucket = "b", .key = "k"}, stop.get_token());
      ++ended;
    });
  }
  // Wait until the stuck endpoint holds its share (the others queue inside the transport).
  for (int i = 0; i < 600 && server_->requests().size() < 32; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Gives a 33rd request time to arrive, so that the exact count shows a limit and not just a
  // moment on the way up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // From here until the joins the checks are non-fatal: a fatal one would return from the test
  // with threads still joinable, which ends the process.
  EXPECT_EQ(server_->requests().size(), 32u);
  EXPECT_EQ(ended.load(), 0);

  // Another endpoint is answered meanwhile.
  auto head = fine->head_object({.bucket = "b", .key = "k"}, {});
  EXPECT_TRUE(head) << head.error().display();

  stop.request_stop();
  for (auto& t : threads) t.join();
  // All 40 calls came back after the stop, including the eight that never held a slot.
  EXPECT_EQ(ended.load(), kStuck);
}

TEST_F(Bounds, HugeHeaderIsAResponseFailureWithItsStatus) {
  // The header value of ten million bytes is too long to be accepted, but the status line comes
  // before it, so the status is known when the answer is given up.
  ASSERT_TRUE(server_->load(Json{
      {"rules",
       {{{"path", "/b/k"}, {"response", {{"status", 404}, {"header_repeat", {"x-amz-meta-big", "a", 10000000}}}}},
        {{"path", "/b/busy"},
         {"response", {{"status", 503}, {"header_repeat", {"x-amz-meta-big", "a", 10000000}}}}}}}}));
  auto cfg = config();
  // Two attempts make a retry visible in the count: one request after the 404, then two more for
  // the 503, which gives three.
  cfg.max_attempts = 2;
  auto c = make(cfg);
  auto r = c->head_object({.bucket = "b", .key = "k"}, {});
  ASSERT_FALSE(r);
  // An oversized header must not turn into a transport failure without a status, since the status
  // decides whether to retry.
  EXPECT_EQ(r.error().kind, FailureKind::response) << r.error().display();
  EXPECT_EQ(r.error().status, 404);
  EXPECT_EQ(server_->requests().size(), 1u);  // a 404 is not retried
  auto busy = c->head_object({.bucket = "b", .key = "busy"}, {});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, FailureKind::response);
  EXPECT_EQ(busy.error().status, 503);
  EXPECT_EQ(server_->requests().size(), 3u);  // a 503 is
}

TEST_F(Bounds, TwoHundredWithAnotherDocumentIsNeverAnEmptySuccess) {
  auto c = make(config());
  struct Op {
    const char* name;
    std::function<std::optional<Failure>()> run;
  };
  // The operations return different result types. Reducing each to an optional failure lets them
  // share one table; an empty value means the call succeeded.
  auto failure_of = [](const auto& r) -> std::optional<Failure> {
    if (r) return std::nullopt;
    return r.error();
  };
  // The functions refer to the client and run later, once for each body loaded, so c has to
  // outlive the table.
  const std::vector<Op> ops = {
      {"ListBuckets", [&] { return failure_of(c->list_buckets({}, {})); }},
      {"ListObjectsV2", [&] { return failure_of(c->list_objects_v2({.bucket = "b"}, {})); }},
      {"ListMultipartUploads", [&] { return failure_of(c->list_multipart_uploads({.bucket = "b"}, {})); }},
      {"GetBucketVersioning", [&] { return failure_of(c->get_bucket_versioning("b", {})); }},
      {"GetBucketEncryption", [&] { return failure_of(c->get_bucket_encryption("b", {})); }},
      {"GetObjectLockConfiguration", [&] { return failure_of(c->get_object_lock_configuration("b", {})); }},
      {"GetObjectTagging", [&] { return failure_of(c->get_object_tagging("b", "k", {})); }},
      {"DeleteObjects", [&] { return failure_of(c->delete_objects({.bucket = "b", .objects = {{"k"}}}, {})); }},
      {"CreateMultipartUpload", [&] { return failure_of(c->create_multipart_upload({.bucket = "b", .key = "k"}, {})); }},
  };
  for (const auto& op : ops) {
    // S3 style puts the error at the root, the other style wraps it and places a Type before the
    // Code. The same code must be read from both.
    for (const char* error :
         {"<?xml version=\"1.0\"?>\n<Error><Code>AccessDenied</Code><Message>no</Message></Error>",
          "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>no</Message></Error>"
          "<RequestId>r1</RequestId></ErrorResponse>"}) {
      ASSERT_TRUE(server_->load(Json{{"default", {{"status", 200}, {"body", error}}}}));
      auto f = op.run();
      ASSERT_TRUE(f) << op.name << ": an error document read as a success: " << error;
      // A recognised error document is a service failure with its code, even under status 200. The
      // unrelated document further down has no code to give and is a response failure instead.
      EXPECT_EQ(f->kind, FailureKind::service) << op.name << ": " << error;
      EXPECT_EQ(f->code, "AccessDenied") << op.name << ": " << error;
      EXPECT_EQ(f->status, 200) << op.name << ": " << error;
    }

    // The unrelated root contains a Buckets element, so a reader that searched for that name
    // without checking the root would report an empty list of buckets.
    ASSERT_TRUE(server_->load(Json{{"default", {{"status", 200}, {"body", "<Unexpected><Buckets/></Unexpected>"}}}}));
    auto f = op.run();
    ASSERT_TRUE(f) << op.name << ": a foreign document read as a success";
    EXPECT_EQ(f->kind, FailureKind::response) << op.name;
    EXPECT_EQ(f->status, 200) << op.name;
  }
}

TEST_F(Bounds, FarServerDatesAreNoneNotWrapped) {
  // The one default answer serves both calls: the listing reads the dates from the body, the HEAD
  // reads the one in the header.
  ASSERT_TRUE(server_->load(Json{
      {"default",
       {{"status", 200},
        {"body",
         "<ListBucketResult><Contents><Key>old</Key><LastModified>1012-03-05T14:07:09.000Z</LastModified></Contents>"
         "<Contents><Key>far</Key><LastModified>2999-01-01T00:00:00Z</LastModified></Contents>"
         "<Contents><Key>now</Key><LastModified>2024-03-05T14:07:09.5 UTC</LastModified></Contents>"
         "</ListBucketResult>"},
        {"headers", {{"Last-Modified", "Tue, 05 Mar 1012 14:07:09 GMT"}}}}}}));
  auto c = make(config());
  auto list = c->list_objects_v2({.bucket = "b"}, {});
  ASSERT_TRUE(list) << list.error().display();
  // A date that cannot be held must not cost the entry: all three keys are still listed.
  ASSERT_EQ(list->contents.size(), 3u);
  // A nanosecond clock in 64 bits reaches from 1677 to 2262, so 1012 and 2999 fall outside. They
  // are left empty, because a clamped date would look like a real one.
  EXPECT_FALSE(list->contents[0].last_modified);
  EXPECT_FALSE(list->contents[1].last_modified);
  using namespace std::chrono;
  // A date in range keeps its fraction, .5 being 500 ms, and the spelling " UTC" is accepted as
  // the zone.
  EXPECT_EQ(list->contents[2].last_modified,
            sys_days(year(2024) / 3 / 5) + hours(14) + minutes(7) + seconds(9) + milliseconds(500));
  auto head = c->head_object({.bucket = "b", .key = "k"}, {});
  ASSERT_TRUE(head) << head.error().display();
  EXPECT_FALSE(head->last_modified);
}

// Answers of one client share kept buffers: a shorter answer after a longer one, both parsed in
// their buffer, reads only its own bytes, and escaped texts decode in each.
TEST_F(Bounds, KeptAnswerBuffersHoldOnlyTheirOwnAnswer) {
  // Each key ends in two escapes, a named one and a numeric one, so decoding has to change text
  // inside the buffer. " &amp; &#x41;" becomes " & A".
  auto listing = [](int n, const std::string& tag) {
    std::string body = "<ListBucketResult><Name>b</Name><IsTruncated>false</IsTruncated>";
    for (int i = 0; i < n; ++i)
      body += "<Contents><Key>" + tag + std::to_string(i) + " &amp; &#x41;</Key><Size>1</Size></Contents>";
    return body + "</ListBucketResult>";
  };
  auto c = make(config());
  // The order matters: 3 entries after 400 would expose bytes left over from the longer answer, 0
  // checks that nothing old is read as an entry, and 50 grows again. The count is part of each
  // key, so a leftover would be recognisable.
  for (int n : {400, 3, 0, 50}) {
    ASSERT_TRUE(server_->load(Json{{"default", {{"status", 200}, {"body", listing(n, "k" + std::to_string(n) + "-")}}}}));
    auto r = c->list_objects_v2({.bucket = "b"}, {});
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(r->contents.size(), static_cast<std::size_t>(n));
    if (n > 0) {
      // For n = 3 the first key is "k3-0 & A" and the last "k3-2 & A".
      EXPECT_EQ(r->contents.front().key, "k" + std::to_string(n) + "-0 & A");
      EXPECT_EQ(r->contents.back().key, "k" + std::to_string(n) + "-" + std::to_string(n - 1) + " & A");
    }
  }
}

TEST(ResponseBuffers, KeptBuffersComeBackZeroedAndBounded) {
  ResponseBuffers pool;
  // The text is far too long to be stored inside the string object, so moving it hands over the
  // heap memory and its address can be compared afterwards.
  std::string secret(8192, 's');
  const char* where = secret.data();
  pool.give(std::move(secret));
  ASSERT_EQ(pool.kept(), 1u);
  std::string again = pool.take(16);
  // A request for 16 bytes is met from the kept 8,192-byte buffer; the size asked for is a
  // minimum.
  EXPECT_EQ(again.data(), where);  // the same memory, handed out again
  EXPECT_TRUE(again.empty());
  EXPECT_GE(again.capacity(), 8192u);
  EXPECT_EQ(std::string_view(again.data(), 8192).find_first_not_of('\0'), std::string_view::npos);

  pool.give(std::string(ResponseBuffers::kMaxKept + 1, 'x'));  // too large to keep
  // The first buffer is still held by the test and the oversized one was dropped, so the pool is
  // empty.
  EXPECT_EQ(pool.kept(), 0u);
  // Three more than the pool keeps are given back; the surplus is let go, so the pool cannot grow
  // with the number of answers.
  for (std::size_t i = 0; i < ResponseBuffers::kKept + 3; ++i) pool.give(std::string(8192, 'y'));
  EXPECT_EQ(pool.kept(), ResponseBuffers::kKept);
  // None of the kept buffers holds 100,000 bytes, so the caller must still get the room it asked
  // for.
  EXPECT_GE(pool.take(100000).capacity(), 100000u);
}

// A call that waited in a queue before it started spends that wait from its first answer's time:
// a wait that used the time up fails the answer at once, unsent; the call's next answer has its
// whole time again.
TEST_F(Bounds, AQueuedWaitIsChargedToTheCallsFirstAnswer) {
  ASSERT_TRUE(server_->load(Json{{"default", {{"status", 200}, {"body", "<ListBucketResult></ListBucketResult>"}}}}));
  auto cfg = config();
  // The 2 s wait below is longer than this limit, which leaves the first answer no time at all.
  cfg.answer_operation_timeout = std::chrono::milliseconds(1000);
  auto c = make(cfg);
  {
    QueuedWait waited(std::chrono::seconds(2));
    auto first = c->list_objects_v2({.bucket = "b"}, {});
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, FailureKind::timeout) << first.error().display();
    // The server saw nothing, so the failure came before sending and not from a slow answer.
    EXPECT_TRUE(server_->requests().empty());
    // Still in the same scope, but the wait has already been charged once, so this answer has its
    // full second.
    auto second = c->list_objects_v2({.bucket = "b"}, {});
    EXPECT_TRUE(second) << second.error().display();
    EXPECT_EQ(server_->requests().size(), 1u);
  }
  {
    // A wait of 1 ms leaves nearly the whole second, so the first answer can succeed even with the
    // charge.
    QueuedWait waited(std::chrono::milliseconds(1));
    auto within = c->list_objects_v2({.bucket = "b"}, {});
    EXPECT_TRUE(within) << within.error().display();
  }
  // Outside a queued call nothing is charged.
  EXPECT_TRUE(c->list_objects_v2({.bucket = "b"}, {}));
  // One request from the first block, one from the second and one from outside make three; the
  // call that failed added none.
  EXPECT_EQ(server_->requests().size(), 3u);
}

// A listing page holds at most the entries that were asked for (a common prefix counts as one):
// a page of more is refused whole, never cut, since its continuation starts after all of them.
TEST_F(Bounds, AListingPageOfMoreEntriesThanAskedIsRefused) {
  auto repeat = [](const std::string& piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
  };
  const std::string entry = "<Contents><Key>k</Key><Size>1</Size></Contents>";
  const std::string prefix = "<CommonPrefixes><Prefix>p/</Prefix></CommonPrefixes>";
  const std::string upload = "<Upload><Key>k</Key><UploadId>u</UploadId></Upload>";
  auto objects = [](const std::string& inner) { return "<ListBucketResult>" + inner + "</ListBucketResult>"; };
  auto uploads = [](const std::string& inner) {
    return "<ListMultipartUploadsResult>" + inner + "</ListMultipartUploadsResult>";
  };
  auto c = make(config());
  struct Row {
    const char* name;
    std::string body;
    std::function<std::expected<std::size_t, Failure>()> list;  // the entries read
  };
  // The limit is copied into the returned function because it is a parameter that is gone by the
  // time the function runs; the client is held by reference. An empty limit leaves the count out
  // of the request.
  auto list_objects = [&](std::optional<int> max_keys) {
    return [&, max_keys]() -> std::expected<std::size_t, Failure> {
      auto r = c->list_objects_v2({.bucket = "b", .max_keys = max_keys}, {});
      if (!r) return std::unexpected(r.error());
      // Keys and common prefixes are added together, since both count towards the page: 999 keys
      // and 2 prefixes make 1,001.
      return r->contents.size() + r->common_prefixes.size();
    };
  };
  auto list_uploads = [&]() -> std::expected<std::size_t, Failure> {
    auto r = c->list_multipart_uploads({.bucket = "b"}, {});
    if (!r) return std::unexpected(r.error());
    return r->uploads.size();
  };
  // Each row is over its limit by one entry, so a comparison that is off by one would show.
  // Without a limit in the request the page is still held to 1,000.
  const std::vector<Row> refused = {
      {"1,001 keys for 1,000", objects(repeat(entry, 1001)), list_objects(1000)},
      {"1,001 keys for the default page", objects(repeat(entry, 1001)), list_objects(std::nullopt)},
      {"999 keys and 2 prefixes for 1,000", objects(repeat(entry, 999) + repeat(prefix, 2)), list_objects(1000)},
      {"3 keys for 2", objects(repeat(entry, 3)), list_objects(2)},
      {"1,001 uploads", uploads(repeat(upload, 1001)), list_uploads},
  };
  for (const auto& row : refused) {
    ASSERT_TRUE(server_->load(Json{{"default", {{"status", 200}, {"body", row.body}}}}));
    auto r = row.list();
    ASSERT_FALSE(r) << row.name << ": read " << *r << " entries";
    EXPECT_EQ(r.error().kind, FailureKind::response) << row.name;
    EXPECT_EQ(r.error().status, 200) << row.name;
    // Other faults also give a response failure with status 200, so the text is checked to make
    // sure the count was the reason.
    EXPECT_NE(r.error().display().find("entries asked for"), std::string::npos) << row.name << ": " << r.error().display();
  }
  // The same shapes at exactly their limit must be read, for example 998 keys and 2 prefixes for
  // 1,000.
  const std::vector<Row> read = {
      {"1,000 keys", objects(repeat(entry, 1000)), list_objects(1000)},
      {"998 keys and 2 prefixes", objects(repeat(entry, 998) + repeat(prefix, 2)), list_objects(std::nullopt)},
      {"2 keys for 2", objects(repeat(entry, 2)), list_objects(2)},
      {"1,000 uploads", uploads(repeat(upload, 1000)), list_uploads},
  };
  for (const auto& row : read) {
    ASSERT_TRUE(server_->load(Json{{"default", {{"status", 200}, {"body", row.body}}}}));
    auto r = row.list();
    ASSERT_TRUE(r) << row.name << ": " << r.error().display();
  }
}

// A page far larger than what it was asked for (1.2 million keys, 59.5 MiB, under the transport's
// 64 MiB) is refused at the listing's own bound, whether its length is announced or not; markup
// that no thousand entries have is refused before it is parsed.
TEST_F(Bounds, AHugeListingPageIsRefusedAtTheListingsBound) {
  const std::string entry = "<Contents><Key>k0000000001</Key><Size>1</Size></Contents>";
  struct Row {
    const char* name;
    Json response;
    bool uploads;
    bool over_bound;  // refused for its size (else for its markup)
  };
  // The four values are the repeated piece, how often it is repeated, and the text before and
  // after the repetition. The server can build the body from them without the test holding it.
  const Json huge = {entry, 1200000, "<ListBucketResult>", "</ListBucketResult>"};
  // An announced length can be judged from the headers, while an unannounced one has to be counted
  // as the bytes arrive. The last row is small enough to pass the size bound and must fail for its
  // number of elements instead.
  const std::vector<Row> rows = {
      {"announced", {{"status", 200}, {"body_repeat", huge}}, false, true},
      {"unannounced", {{"status", 200}, {"body_repeat", huge}, {"content_length", false}}, false, true},
      {"uploads",
       {{"status", 200},
        {"body_repeat",
         {"<Upload><Key>k0000000001</Key><UploadId>u</UploadId></Upload>", 1200000, "<ListMultipartUploadsResult>",
          "</ListMultipartUploadsResult>"}}},
       true, true},
      {"empty elements", {{"status", 200}, {"body_repeat", {"<a/>", 1000000, "<ListBucketResult>", "</ListBucketResult>"}}},
       false, false},
  };
  auto c = make(config());
  // Keeps the listing's bound well under the transport's own limit, so that the refusals below are
  // the listing's doing.
  ASSERT_LT(listing_body_bound(1000), std::size_t{16} << 20);
  for (const auto& row : rows) {
    // The request count checked at the end of the loop has to belong to this row alone.
    ASSERT_TRUE(server_->reset());
    ASSERT_TRUE(server_->load(Json{{"default", row.response}}));
    // Declared outside the branches because the two listings return different result types, while
    // the checks below are the same for both.
    std::optional<Failure> f;
    if (row.uploads) {
      auto r = c->list_multipart_uploads({.bucket = "b"}, {});
      ASSERT_FALSE(r) << row.name << ": read " << r->uploads.size() << " uploads";
      f = r.error();
    } else {
      auto r = c->list_objects_v2({.bucket = "b", .max_keys = 1000}, {});
      ASSERT_FALSE(r) << row.name << ": read " << r->contents.size() << " keys";
      f = r.error();
    }
    EXPECT_EQ(f->kind, FailureKind::response) << row.name << ": " << f->display();
    EXPECT_EQ(f->status, 200) << row.name;
    if (row.over_bound) {
      // The failure carries the bound that was passed. It is the bound for 1,000 entries in the
      // uploads row too, where no limit was given.
      EXPECT_EQ(f->body_over_limit, listing_body_bound(1000)) << row.name << ": " << f->display();
    } else {
      EXPECT_NE(f->display().find("more elements"), std::string::npos) << row.name << ": " << f->display();
    }
    EXPECT_EQ(server_->requests().size(), 1u) << row.name;  // not retried
  }
}

// The bound leaves room for the longest real page: 1,000 keys of 1,024 bytes that escaping grows
// six-fold, with every field an entry carries, pretty-printed, and a long echoed prefix and token.
TEST_F(Bounds, APageOfAThousandLongestKeysIsRead) {
  // A quotation mark is the costly case: it takes six bytes as &quot;, so 1,024 characters become
  // 6,144 bytes and a thousand keys more than 6 million.
  const std::string key(1024, '"');
  std::string escaped;
  for (std::size_t i = 0; i < key.size(); ++i) escaped += "&quot;";
  // The form of an etag from a multipart upload with 10,000 parts, its quotes escaped as well.
  const std::string etag = "&quot;" + std::string(32, 'e') + "-10000&quot;";
  // Shared by the object and the upload entries, since both kinds can name an owner.
  const std::string owner = "\n    <Owner>\n      <ID>" + std::string(64, 'f') + "</ID>\n      <DisplayName>" +
                            std::string(64, 'n') + "</DisplayName>\n    </Owner>";
  // What comes before the entries has to fit as well: the prefix and the start key are echoed at
  // full escaped length, and two tokens of 1,400 characters follow.
  const std::string objects_head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">\n"
      "  <Name>" + std::string(63, 'b') + "</Name>\n  <Prefix>" + escaped + "</Prefix>\n"
      "  <StartAfter>" + escaped + "</StartAfter>\n  <ContinuationToken>" + std::string(1400, 't') +
      "</ContinuationToken>\n  <NextContinuationToken>" + std::string(1400, 't') +
      "</NextContinuationToken>\n  <KeyCount>1000</KeyCount>\n  <MaxKeys>1000</MaxKeys>\n"
      "  <Delimiter>/</Delimiter>\n  <IsTruncated>true</IsTruncated>\n";
  // The optional fields are all filled in and indented, because white space and tags count towards
  // the bound just as the key does. The size is 5 TiB, which takes 13 digits.
  const std::string object =
      "  <Contents>\n    <Key>" + escaped + "</Key>\n    <LastModified>2024-03-05T14:07:09.000Z</LastModified>\n"
      "    <ETag>" + etag + "</ETag>\n    <ChecksumAlgorithm>CRC64NVME</ChecksumAlgorithm>\n"
      "    <ChecksumType>FULL_OBJECT</ChecksumType>\n    <Size>5497558138880</Size>" + owner +
      "\n    <StorageClass>INTELLIGENT_TIERING</StorageClass>\n    <RestoreStatus>\n"
      "      <IsRestoreInProgress>false</IsRestoreInProgress>\n"
      "      <RestoreExpiryDate>2024-03-05T14:07:09.000Z</RestoreExpiryDate>\n    </RestoreStatus>\n  </Contents>\n";
  // The uploads listing echoes two markers and gives two more for the next page, so its head
  // carries two escaped keys and two upload ids.
  const std::string uploads_head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListMultipartUploadsResult>\n  <Bucket>b</Bucket>\n"
      "  <KeyMarker>" + escaped + "</KeyMarker>\n  <UploadIdMarker>" + std::string(200, 'u') +
      "</UploadIdMarker>\n  <NextKeyMarker>" + escaped + "</NextKeyMarker>\n  <NextUploadIdMarker>" +
      std::string(200, 'u') + "</NextUploadIdMarker>\n  <MaxUploads>1000</MaxUploads>\n"
      "  <IsTruncated>true</IsTruncated>\n";
  // An upload entry has an id and an initiator on top of the key and owner, so it is measured
  // separately from an object entry.
  const std::string upload =
      "  <Upload>\n    <Key>" + escaped + "</Key>\n    <UploadId>" + std::string(200, 'u') + "</UploadId>\n"
      "    <Initiator>\n      <ID>arn:aws:iam::111122223333:user/" + std::string(64, 'i') + "</ID>\n"
      "      <DisplayName>" + std::string(64, 'n') + "</DisplayName>\n    </Initiator>" + owner +
      "\n    <StorageClass>STANDARD</StorageClass>\n    <Initiated>2024-03-05T14:07:09.000Z</Initiated>\n"
      "    <ChecksumAlgorithm>CRC32</ChecksumAlgorithm>\n    <ChecksumType>COMPOSITE</ChecksumType>\n  </Upload>\n";
  auto c = make(config());

  // The server sends the head, a thousand copies of the entry and the closing tag, so the page is
  // full as well as long.
  ASSERT_TRUE(server_->load(
      Json{{"default", {{"status", 200}, {"body_repeat", {object, 1000, objects_head, "</ListBucketResult>\n"}}}}}));
  auto list = c->list_objects_v2({.bucket = "b", .delimiter = "/", .max_keys = 1000}, {});
  ASSERT_TRUE(list) << list.error().display();
  ASSERT_EQ(list->contents.size(), 1000u);
  // The last key is compared after decoding: it shows that the page was read to its end and that
  // 6,144 escaped bytes came back as 1,024 quotation marks.
  EXPECT_EQ(list->contents.back().key, key);
  // The token must come back whole, because a shortened one could not continue the listing.
  EXPECT_EQ(list->next_continuation_token, std::string(1400, 't'));

  ASSERT_TRUE(server_->load(Json{
      {"default", {{"status", 200}, {"body_repeat", {upload, 1000, uploads_head, "</ListMultipartUploadsResult>\n"}}}}}));
  // No limit is given here, so the bound for the default page must be wide enough for a full page
  // of uploads.
  auto ups = c->list_multipart_uploads({.bucket = "b"}, {});
  ASSERT_TRUE(ups) << ups.error().display();
  ASSERT_EQ(ups->uploads.size(), 1000u);
  EXPECT_EQ(ups->uploads.back().key, key);
}

}  // namespace
