// The S3 client against the scripted local server: retries, redirects, error bodies, broken
// and stalled transfers, cancellation. Every request the client sent is checked from the log.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/s3/checksum.hpp"
#include "platform/s3/client.hpp"
#include "support/scripted_server.hpp"

using namespace ostrel;
using namespace ostrel::s3;
using ostrel::test::ScriptedServer;

namespace {

// Runs the S3 client against a local server that answers from a JSON script, and checks both what
// the client returns and what it put on the wire. A test loads a script, builds a client on the
// server's endpoint, makes its calls, then reads the server's request log. The fixture owns the
// server, and its start is asserted in SetUp because client() reads the endpoint from it. Tests
// that count requests over several rounds reset the server before loading the next script, so that
// the log holds one round.
class Scripted : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = ScriptedServer::start();
    ASSERT_TRUE(server_) << "the scripted server did not start";
  }

  // Builds a new client for each call. The attempts count includes the first one, so 3 means at
  // most two resends. The backoff of 10 to 20 ms keeps the retrying tests quick.
  std::shared_ptr<S3Client> client(unsigned attempts = 3,
                                   std::chrono::seconds low_speed_time = std::chrono::seconds(60)) {
    ClientConfig cfg;
    cfg.region = "us-east-1";
    cfg.endpoint_url = server_->endpoint();
    // Puts the bucket into the path, which is what lets the scripts match on paths such as /b/k.
    cfg.force_path_style = true;
    cfg.max_attempts = attempts;
    cfg.initial_backoff = std::chrono::milliseconds(10);
    cfg.max_backoff = std::chrono::milliseconds(20);
    // Without this, create() refuses an endpoint that is plain http.
    cfg.transport.allow_http = true;
    // Bounds how long a transfer may stand still. The stall test lowers it to one second to reach
    // the timeout, while the cancellation tests keep the 60 seconds so that their stop request at
    // 300 ms comes well before it.
    cfg.transport.low_speed_time = low_speed_time;
    cfg.credentials = static_credentials(
        {"AKIDTEST", SecretString("secret"), SecretString("session-tok"), std::nullopt});
    auto c = S3Client::create(cfg);
    EXPECT_TRUE(c);
    return *c;
  }

  std::unique_ptr<ScriptedServer> server_;
};

const char* kSlowDown =
    "<?xml version=\"1.0\"?><Error><Code>SlowDown</Code><Message>Please reduce your request "
    "rate.</Message>"
    "<RequestId>R1</RequestId></Error>";

// Three answers meet the default of three attempts, so the success arrives on the last one
// allowed. The second answer carries HTML instead of an S3 error document, which shows that a 500
// is retried on its status even when no error code can be read from the body.
TEST_F(Scripted, ThrottlingThenSuccessIsRetried) {
  // The responses of a rule are handed out in order, one for each request that matches its path.
  ASSERT_TRUE(server_->load(Json{{"rules",
                                  {{{"path", "/b/k"},
                                    {"responses",
                                     {{{"status", 503}, {"body", kSlowDown}},
                                      {{"status", 500}, {"body", "<html>oops</html>"}},
                                      {{"status", 200}, {"headers", {{"ETag", "\"e1\""}}}}}}}}}}));
  auto r = client()->put_object({.bucket = "b", .key = "k", .body = memory_body("payload")}, {});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->etag, "\"e1\"");
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (auto& q : reqs) {
    EXPECT_EQ(q.body, "payload");  // body re-created for each attempt
    EXPECT_EQ(q.header("x-amz-security-token"), "session-tok");
    EXPECT_TRUE(q.header("x-amz-checksum-crc32"));
    EXPECT_FALSE(q.header("accept-encoding"));
  }
}

// The default answer repeats for as long as the client asks, so the limit alone ends the loop.
// What comes back is the failure of the last attempt, with its kind and status intact, and not a
// separate error for having run out of attempts.
TEST_F(Scripted, RetriesStopAtMaxAttempts) {
  ASSERT_TRUE(server_->load(Json{{"default", {{"status", 503}, {"body", kSlowDown}}}}));
  auto r = client(2)->head_object({.bucket = "b", .key = "k"}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailureKind::service);
  EXPECT_EQ(r.error().status, 503);
  EXPECT_EQ(server_->requests().size(), 2u);
}

// A 403 is final: one request is logged although three attempts were allowed. The code and message
// come from the XML body, while the request id comes from the response header, as this body has no
// RequestId element.
TEST_F(Scripted, NonRetryableErrorsAreNotRepeated) {
  ASSERT_TRUE(server_->load(
      Json{{"default",
            {{"status", 403},
             {"body", "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"},
             {"headers", {{"x-amz-request-id", "REQ9"}}}}}}));
  auto r = client()->list_objects_v2({.bucket = "b", .prefix = ""}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "AccessDenied");
  EXPECT_EQ(r.error().message, "Access Denied");
  EXPECT_EQ(r.error().request_id, "REQ9");
  ASSERT_EQ(server_->requests().size(), 1u);
  auto q = server_->requests()[0];
  EXPECT_NE(q.query.find("prefix="), std::string::npos);  // empty prefix still sent
  // With no encoding-type asked for, keys arrive as XML text and not percent-encoded. The listing
  // tests further down depend on that when they compare decoded keys.
  EXPECT_EQ(q.query.find("encoding-type"), std::string::npos);
}

// A bucket created or deleted by an attempt whose answer was a failure: the attempt sent again
// finds the work done, which is the state asked for; the same answer to the first attempt is not.
TEST_F(Scripted, ABucketRequestSentAgainThatFindsItsWorkDoneSucceeds) {
  const std::string busy = "<Error><Code>InternalError</Code><Message>try again</Message></Error>";
  const std::string owned = "<Error><Code>BucketAlreadyOwnedByYou</Code><Message>yours</Message></Error>";
  const std::string gone = "<Error><Code>NoSuchBucket</Code><Message>none</Message></Error>";
  // The answers are served in order, one for each attempt, so their number is also the number of
  // requests expected. A case that stops at the first 409 or 404 therefore proves that this answer
  // was not retried either.
  struct Case {
    const char* what;
    bool create;
    std::vector<std::pair<int, std::string>> answers;
    bool ok;
  };
  const Case cases[] = {
      {"create, resent after a failure, finds the bucket its own", true, {{500, busy}, {409, owned}}, true},
      {"create answered that the bucket is its own at once", true, {{409, owned}}, false},
      {"delete, resent after a failure, finds no bucket", false, {{500, busy}, {404, gone}}, true},
      {"delete answered that there is no bucket at once", false, {{404, gone}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json responses = Json::array();
    for (const auto& [status, body] : c.answers) responses.push_back({{"status", status}, {"body", body}});
    // Empties the log, so the count at the end of the loop belongs to this case alone.
    ASSERT_TRUE(server_->reset());
    ASSERT_TRUE(server_->load(Json{{"rules", {{{"path", "/b"}, {"responses", responses}}}}}));
    auto r = c.create ? client()->create_bucket({"b", std::nullopt}, {}) : client()->delete_bucket("b", {});
    // The error may be read only when there is no value, hence the choice inside the message.
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().display());
    EXPECT_EQ(server_->requests().size(), c.answers.size());
  }
}

// Both Location headers point at port 1 of the local host, not at the scripted server. A client
// that followed them would report a connection failure in place of the 301 and 307 expected here.
TEST_F(Scripted, RedirectIsReturnedWithRegionHeader) {
  ASSERT_TRUE(server_->load(Json{
      {"rules",
       {{{"method", "HEAD"},
         {"response",
          {{"status", 301},
           {"headers",
            {{"x-amz-bucket-region", "eu-west-2"},
             {"Location", "http://127.0.0.1:1/elsewhere"}}}}}},
        {{"method", "GET"},
         {"response",
          {{"status", 307},
           {"headers", {{"Location", "http://127.0.0.1:1/x"}}},
           {"body", "<Error><Code>TemporaryRedirect</Code><Message>m</Message></Error>"}}}}}}}));
  auto c = client();
  // An answer to HEAD has no body, so the bucket's region can reach the caller only through the
  // headers kept in the failure.
  auto h = c->head_bucket("b", {});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().status, 301);
  EXPECT_EQ(h.error().headers.get("x-amz-bucket-region"), "eu-west-2");
  auto g = c->get_object({.bucket = "b", .key = "k"}, {});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().status, 307);
  EXPECT_EQ(g.error().code, "TemporaryRedirect");
  EXPECT_EQ(server_->requests().size(), 2u);  // no redirect followed
}

// S3 may start a copy or a completion with status 200 and report the failure in the body. The test
// covers both outcomes: an InternalError that is retried until the copy succeeds, and a
// NoSuchUpload that is returned to the caller.
TEST_F(Scripted, ErrorBodyInside200IsServiceFailure) {
  // The blank lines between the XML declaration and the root element are deliberate input: the
  // error must be recognised behind them.
  const char* err =
      "<?xml version=\"1.0\"?>\n\n<Error><Code>InternalError</Code><Message>We encountered an "
      "internal error.</Message></Error>";
  ASSERT_TRUE(server_->load(
      Json{{"rules",
            {{{"path", "/b/dst"},
              {"responses",
               {{{"status", 200}, {"body", err}},
                {{"status", 200},
                 {"body",
                  "<CopyObjectResult><ETag>\"c1\"</ETag><LastModified>2024-03-05T14:07:09.000Z</"
                  "LastModified></CopyObjectResult>"}}}}}}}}));
  auto r = client()->copy_object(
      {.bucket = "b", .key = "dst", .source_bucket = "src", .source_key = "a b+c"}, {});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->etag, "\"c1\"");
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 2u);  // InternalError in a 200 is retried
  // The source key is percent-encoded for the header: the space becomes %20 and the plus %2B,
  // while the slash between bucket and key stays. A bare plus could be read as a space by the
  // service.
  EXPECT_EQ(reqs[0].header("x-amz-copy-source"), "src/a%20b%2Bc");

  // Clears the two copy requests from the log, so that at(0) below is the completion request.
  server_->reset();
  ASSERT_TRUE(server_->load(
      Json{{"default",
            {{"status", 200},
             {"body", "<Error><Code>NoSuchUpload</Code><Message>gone</Message></Error>"}}}}));
  auto done = client()->complete_multipart_upload(
      {"b", "k", "u1", {{.part_number = 1, .etag = "\"p1\""}}}, {});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, FailureKind::service);
  // The failure keeps the status the server really sent. Callers must judge such an error by its
  // kind and code, since the status alone looks like success.
  EXPECT_EQ(done.error().status, 200);
  EXPECT_EQ(done.error().code, "NoSuchUpload");
  auto body = server_->requests().at(0).body;
  // The quotes belong to the ETag, so they are sent along, escaped as &quot; in the XML.
  EXPECT_NE(body.find("<Part><ETag>&quot;p1&quot;</ETag><PartNumber>1</PartNumber></Part>"),
            std::string::npos);
  EXPECT_FALSE(server_->requests().at(0).header("Content-Type"));  // the object's type is the creation's
}

// The headers arrive in full, so get_object itself succeeds and the break shows up later, from
// next(). The 30000 bytes received before the cut are still delivered, and the missing 70000 turn
// into a failure instead of a short body that looks complete.
TEST_F(Scripted, ConnectionCutMidBodyIsStreamFailure) {
  ASSERT_TRUE(server_->load(
      Json{{"default", {{"status", 200}, {"body_repeat", {"x", 100000}}, {"cut_after", 30000}}}}));
  auto g = client()->get_object({.bucket = "b", .key = "k"}, {});
  ASSERT_TRUE(g) << g.error().display();
  std::size_t got = 0;
  Failure fail;
  // A call to next() has three outcomes: an error, an empty optional at the end of the body, or a
  // chunk. If the body were taken as ended, the loop would leave fail at its default and the
  // checks below would catch it.
  for (;;) {
    auto c = (*g)->next({});
    if (!c) {
      fail = c.error();
      break;
    }
    if (!*c) break;
    got += (*c)->size();
  }
  EXPECT_EQ(fail.kind, FailureKind::stream);
  EXPECT_FALSE(fail.text.empty());
  EXPECT_EQ(got, 30000u);
  EXPECT_EQ(server_->requests().size(), 1u);  // nothing retried once the body was handed over
}

// The first connection is reset before a status line is sent, and the second attempt gets a 204.
// The log counts the reset request too, which is why two entries are expected.
TEST_F(Scripted, ConnectionFailureBeforeAnswerIsRetried) {
  ASSERT_TRUE(server_->load(Json{
      {"rules", {{{"path", "/b/k"}, {"responses", {{{"action", "reset"}}, {{"status", 204}}}}}}}}));
  auto r = client()->delete_object({.bucket = "b", .key = "k"}, {});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(server_->requests().size(), 2u);
}

// The server sends 1000 of 50000 bytes and then goes silent with the connection open. The
// one-second limit has to end the wait, and the failure must stay a stream failure while its
// connector kind tells a timeout from a cut connection.
TEST_F(Scripted, StalledBodyFailsAsReadTimeout) {
  ASSERT_TRUE(server_->load(
      Json{{"default", {{"status", 200}, {"body_repeat", {"y", 50000}}, {"stall_after", 1000}}}}));
  auto g = client(3, std::chrono::seconds(1))->get_object({.bucket = "b", .key = "k"}, {});
  ASSERT_TRUE(g) << g.error().display();
  Failure fail;
  for (;;) {
    auto c = (*g)->next({});
    if (!c) {
      fail = c.error();
      break;
    }
    if (!*c) break;
  }
  EXPECT_EQ(fail.kind, FailureKind::stream);
  EXPECT_EQ(fail.connector, ConnectorErrorKind::timeout);
}

// The server takes the request and sends no answer, so head_object blocks and the stop has to come
// from another thread. A single logged request shows that a cancelled call is not treated as a
// broken connection worth retrying.
TEST_F(Scripted, CancellationAbortsAStalledRequestAndIsNotRetried) {
  ASSERT_TRUE(server_->load(Json{{"default", {{"action", "stall"}}}}));
  std::stop_source src;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    src.request_stop();
  });
  auto r = client()->head_object({.bucket = "b", .key = "k"}, src.get_token());
  // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable terminates the process.
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().cancelled);
  EXPECT_EQ(r.error().connector, ConnectorErrorKind::user);
  EXPECT_EQ(server_->requests().size(), 1u);
}

// The stop token is given to next() and not to get_object, so each wait for a chunk must watch the
// token it was called with. The first 100 bytes may be delivered before the loop blocks on the
// stalled rest.
TEST_F(Scripted, CancellationWakesAStreamedBody) {
  ASSERT_TRUE(server_->load(
      Json{{"default", {{"status", 200}, {"body_repeat", {"z", 50000}}, {"stall_after", 100}}}}));
  auto g = client()->get_object({.bucket = "b", .key = "k"}, {});
  // Asserted before the thread starts, so an early return here leaves no thread unjoined.
  ASSERT_TRUE(g);
  std::stop_source src;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    src.request_stop();
  });
  Failure fail;
  for (;;) {
    auto c = (*g)->next(src.get_token());
    if (!c) {
      fail = c.error();
      break;
    }
    if (!*c) break;
  }
  t.join();
  EXPECT_TRUE(fail.cancelled);
}

// A 404 to HEAD brings no error document, so the code NotFound has to be derived from the status.
// The request also shows that checksum_mode is sent as the header value ENABLED.
TEST_F(Scripted, HeadNotFoundHasCodeNotFound) {
  ASSERT_TRUE(server_->load(Json{{"default", {{"status", 404}}}}));
  auto r = client()->head_object({.bucket = "b", .key = "k", .checksum_mode = true}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailureKind::service);
  EXPECT_EQ(r.error().code, "NotFound");
  EXPECT_EQ(server_->requests().at(0).header("x-amz-checksum-mode"), "ENABLED");
}

// Each object is answered with the checksum of "hello". The first body matches it and the second
// differs in one letter. The third differs as well, but its value ends in -2 and its type is
// COMPOSITE: a checksum over part checksums, which cannot be compared with a CRC of the whole
// body, so that read must succeed.
TEST_F(Scripted, FullObjectChecksumIsValidated) {
  // CRC32 of "hello" is 0x3610a686 -> base64 "NhCmhg==".
  ASSERT_TRUE(server_->load(Json{
      {"rules",
       {{{"path", "/b/good"},
         {"response",
          {{"status", 200},
           {"body", "hello"},
           {"headers", {{"x-amz-checksum-crc32", "NhCmhg=="}}}}}},
        {{"path", "/b/bad"},
         {"response",
          {{"status", 200},
           {"body", "hellO"},
           {"headers", {{"x-amz-checksum-crc32", "NhCmhg=="}}}}}},
        {{"path", "/b/part"},
         {"response",
          {{"status", 200},
           {"body", "hellO"},
           {"headers",
            {{"x-amz-checksum-crc32", "NhCmhg==-2"}, {"x-amz-checksum-type", "COMPOSITE"}}}}}}}}}));
  auto c = client();
  // Reads a body to its end and returns the failure that stopped it, or nothing if it ended well.
  // It has to read everything, as the checksum is known only after the last byte. It uses EXPECT
  // because ASSERT cannot return out of a lambda that yields a value.
  auto drain = [&](const std::string& key) -> std::optional<Failure> {
    auto g = c->get_object({.bucket = "b", .key = key}, {});
    EXPECT_TRUE(g);
    for (;;) {
      auto ch = (*g)->next({});
      if (!ch) return ch.error();
      if (!*ch) return std::nullopt;
    }
  };
  auto good = drain("good");
  EXPECT_FALSE(good) << good->display();
  auto bad = drain("bad");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->kind, FailureKind::stream);
  EXPECT_EQ(bad->text, "checksum mismatch");
  EXPECT_FALSE(drain("part"));
}

// A 206 must start at the requested byte; a 200 is the whole object (the range ignored), handed
// back for the caller to start again.
TEST_F(Scripted, ResumedRangeMustMatchContentRange) {
  ASSERT_TRUE(server_->load(Json{
      {"default",
       {{"status", 206}, {"body", "abc"}, {"headers", {{"Content-Range", "bytes 0-2/10"}}}}}}));
  // The caller asks for byte 7 onwards and the answer starts at byte 0. Appending its "abc" to the
  // seven bytes already held would corrupt the object, so the mismatch is refused before a body is
  // handed out.
  auto g = client()->get_object({.bucket = "b", .key = "k", .range = "bytes=7-"}, {});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind, FailureKind::response);

  ASSERT_TRUE(server_->load(Json{{"default", {{"status", 200}, {"body", "0123456789"}}}}));
  auto whole = client()->get_object({.bucket = "b", .key = "k", .range = "bytes=7-"}, {});
  ASSERT_TRUE(whole) << whole.error().display();
  // The status is how the caller tells a whole object from the range it asked for.
  EXPECT_EQ((*whole)->status(), 200);
}

// The call succeeds although one key was refused: failures of single keys are reported in the
// result's list, which callers must check. The key b&c makes the round trip through XML, escaped
// in the request and decoded from the answer.
TEST_F(Scripted, DeleteObjectsSendsMd5AndReadsPerKeyErrors) {
  ASSERT_TRUE(server_->load(Json{{"default",
                                  {{"status", 200},
                                   {"body",
                                    "<DeleteResult><Deleted><Key>a</Key></"
                                    "Deleted><Error><Key>b&amp;c</Key><Code>AccessDenied</Code>"
                                    "<Message>Access Denied</Message></Error></DeleteResult>"}}}}));
  auto r = client()->delete_objects(
      {.bucket = "b", .objects = {{"a", std::nullopt}, {"b&c", std::nullopt}}, .quiet = true}, {});
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->errors.size(), 1u);
  EXPECT_EQ(r->errors[0].key, "b&c");
  EXPECT_EQ(r->errors[0].code, "AccessDenied");
  auto q = server_->requests().at(0);
  EXPECT_TRUE(q.header("content-md5"));
  EXPECT_NE(q.body.find("<Key>b&amp;c</Key>"), std::string::npos);
  EXPECT_NE(q.body.find("<Quiet>true</Quiet>"), std::string::npos);
}

// XML 1.0 does not allow the character &#x1;, yet object keys may hold it, so the listing has to
// decode it. The second key is a single space that must not be trimmed away, and its size of -1
// must not make the listing fail.
TEST_F(Scripted, ListingDecodesCharacterReferences) {
  ASSERT_TRUE(server_->load(
      Json{{"default",
            {{"status", 200},
             {"body",
              "<ListBucketResult><KeyCount>2</KeyCount><Contents><Key>ctl&#x1;key</Key><Size>5</"
              "Size></Contents>"
              "<Contents><Key> "
              "</Key><Size>-1</Size></Contents><CommonPrefixes><Prefix>p/</Prefix></CommonPrefixes>"
              "<IsTruncated>true</IsTruncated><NextContinuationToken>tok</NextContinuationToken></"
              "ListBucketResult>"}}}}));
  auto r = client()->list_objects_v2(
      {.bucket = "b", .prefix = "", .delimiter = "/", .max_keys = 1000}, {});
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->contents.size(), 2u);
  // The escape \x01 ends here because k is not a hexadecimal digit. A letter from a to f in its
  // place would be taken into the escape.
  EXPECT_EQ(r->contents[0].key, std::string("ctl\x01key"));
  EXPECT_EQ(r->contents[1].key, " ");
  EXPECT_EQ(r->key_count, 2);
  EXPECT_EQ(r->next_continuation_token, "tok");
  EXPECT_EQ(r->common_prefixes, std::vector<std::string>{"p/"});
}

// A listed text holding a character no XML text can carry is never read shortened: the answer
// fails as a whole instead of naming another key.
TEST_F(Scripted, ListingWithAForbiddenCharacterIsRefusedNotShortened) {
  // The zero character is tried in decimal, in hexadecimal, with leading zeros and as a raw byte.
  // The others are a surrogate half, a value just above the last code point 10FFFF, and a number
  // too large for 64 bits, which must not wrap round to an allowed character.
  const std::vector<std::string> keys = {"nul&#0;x.txt", "nul&#x0;x.txt", "nul&#x00000;x.txt", "nul&#000;x.txt",
                                         std::string("nul\0x.txt", 8), "half&#xD800;.txt", "far&#x110000;.txt",
                                         "huge&#99999999999999999999;.txt"};
  for (const auto& key : keys) {
    ASSERT_TRUE(server_->load(Json{
        {"default",
         {{"status", 200},
          {"body_base64", base64_encode("<ListBucketResult><KeyCount>1</KeyCount><Contents><Key>" + key +
                                    "</Key><Size>5</Size></Contents><IsTruncated>false</IsTruncated>"
                                    "</ListBucketResult>")}}}}));
    auto r = client(1)->list_objects_v2({.bucket = "b", .prefix = "", .max_keys = 1000}, {});
    ASSERT_FALSE(r) << key << " read as " << (r->contents.empty() ? "" : r->contents[0].key.value_or(""));
    // The kind is response and not service: the server reported success, but its answer could not
    // be read.
    EXPECT_EQ(r.error().kind, FailureKind::response) << key;
    EXPECT_EQ(r.error().status, 200) << key;
  }
  // A reference inside CDATA is literal text, and an allowed control character is decoded.
  ASSERT_TRUE(server_->load(Json{
      {"default",
       {{"status", 200},
        {"body", "<ListBucketResult><Contents><Key><![CDATA[a&#0;b]]></Key><Size>1</Size></Contents>"
                 "<Contents><Key>t&#x9;&#1;</Key><Size>1</Size></Contents></ListBucketResult>"}}}}));
  auto ok = client(1)->list_objects_v2({.bucket = "b", .prefix = "", .max_keys = 1000}, {});
  ASSERT_TRUE(ok) << ok.error().display();
  ASSERT_EQ(ok->contents.size(), 2u);
  EXPECT_EQ(ok->contents[0].key, "a&#0;b");
  EXPECT_EQ(ok->contents[1].key, std::string("t\t\x01"));
}

// Entities are never expanded, and a reference the parser cannot decode would stay in a key as
// text the service never named: a listing with a declaration or an unknown entity is refused.
TEST_F(Scripted, ListingWithADeclarationOrAnUnknownEntityIsRefused) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  const std::string open = "<ListBucketResult><KeyCount>1</KeyCount><Contents><Key>";
  const std::string close = "</Key><Size>5</Size></Contents><IsTruncated>false</IsTruncated></ListBucketResult>";
  // Each entry is a whole answer body. Most put a bad reference into the key itself; others place
  // the declaration or the broken markup elsewhere, to show that the whole document is checked and
  // not just the keys.
  const std::vector<std::string> refused = {
      head + "<!DOCTYPE l [<!ENTITY lol9 \"x\">]>" + open + "a&lol9;" + close,
      head + "<!DOCTYPE l SYSTEM \"file:///etc/passwd\">" + open + "b&xxe;" + close,
      head + "<!DOCTYPE l>" + open + "plain" + close,
      open + "b&xxe;" + close,
      open + "a&lol9;b" + close,
      open + "&nbsp;" + close,
      "<ListBucketResult><!ENTITY e \"x\"><Contents><Key>k</Key></Contents></ListBucketResult>",
      // References that are not well formed, which the parser would keep as sent.
      open + "a&x y;" + close,
      open + "a&x'y;" + close,
      open + "a&xxe" + close,
      open + "R&D" + close,
      open + "a&#X41;" + close,
      open + "a&#;" + close,
      open + "a&#x;b" + close,
      open + "a&#65" + close,
      // A raw "<" in an attribute value, read as the start of a comment, a processing instruction
      // or a CDATA section, must not hide the reference between the two attributes.
      "<ListBucketResult><Z a=\"<!--\"/><Contents><Key>k&xxe;</Key></Contents><Z b=\"-->\"/></ListBucketResult>",
      "<ListBucketResult><Z a='<?'/><Contents><Key>k&xxe;</Key></Contents><Z b='?>'/></ListBucketResult>",
      "<ListBucketResult><Z a=\"<![CDATA[\"/><Contents><Key>k&xxe;</Key></Contents><Z b=\"]]>\"/></ListBucketResult>",
      "<ListBucketResult><Z a=\"<\"/><Contents><Key>k</Key></Contents></ListBucketResult>",
      // Markup that does not end, or a "<" that starts none.
      open + "k<!-- &xxe;" + close.substr(0, 6),
      open + "k< &xxe;" + close,
      "<ListBucketResult><Contents><Key>k</Key></Contents></ListBucketResult><Z a=\"&xxe;",
  };
  for (const auto& body : refused) {
    ASSERT_TRUE(server_->load(Json{{"default", {{"status", 200}, {"body", body}}}}));
    auto r = client(1)->list_objects_v2({.bucket = "b", .prefix = "", .max_keys = 1000}, {});
    ASSERT_FALSE(r) << body << " read as " << (r->contents.empty() ? "" : r->contents[0].key.value_or(""));
    EXPECT_EQ(r.error().kind, FailureKind::response) << body;
    EXPECT_EQ(r.error().status, 200) << body;
  }
  // The predefined entities are decoded; a reference inside a comment, CDATA or a processing
  // instruction is literal; an attribute value may hold references and a ">".
  struct Row {
    std::string sent, key;
  };
  const std::vector<Row> read = {
      {"a&amp;b&lt;&gt;&quot;&apos;", "a&b<>\"'"},
      {"<![CDATA[a&lol9;]]>", "a&lol9;"},
      {"k<!-- &xxe; <!DOCTYPE -->", "k"},
      {"<Z a=\"x&amp;y>z\" b='&#x41;'/>R&amp;D", "R&D"},
  };
  for (const auto& row : read) {
    // Each row also has a processing instruction with an undeclared reference before the root,
    // which must not cause a refusal.
    ASSERT_TRUE(server_->load(Json{{"default", {{"status", 200}, {"body", "<?pi &x; ?>" + open + row.sent + close}}}}));
    auto r = client(1)->list_objects_v2({.bucket = "b", .prefix = "", .max_keys = 1000}, {});
    ASSERT_TRUE(r) << row.sent << ": " << r.error().display();
    ASSERT_EQ(r->contents.size(), 1u) << row.sent;
    EXPECT_EQ(r->contents[0].key, row.key) << row.sent;
  }
}

// An answer that is not HTTP at all is a network failure, not a request that could not be built.
TEST_F(Scripted, AnAnswerThatIsNotHttpIsANetworkFailure) {
  ASSERT_TRUE(server_->load(Json{{"default", {{"action", "raw"}, {"body", "HELLO THIS IS NOT HTTP\r\n\r\n"}}}}));
  auto r = client(2)->head_bucket("b", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailureKind::dispatch) << r.error().display();
  EXPECT_EQ(r.error().connector, ConnectorErrorKind::io) << r.error().display();
  // Both attempts are in the log, so the limit of two was used up before the failure was returned.
  EXPECT_EQ(server_->requests().size(), 2u);  // retried like any broken connection
}

// A header value longer than any real one is refused before anything is sent.
TEST_F(Scripted, AnOverlongHeaderValueIsRefusedBeforeSending) {
  // The script would answer with success, so a failure here can come only from the client's own
  // check.
  ASSERT_TRUE(server_->load(Json{{"default", {{"status", 200}}}}));
  CopyObjectRequest req{.bucket = "b", .key = "k", .source_bucket = "b", .source_key = "k"};
  // REPLACE asks S3 to take the headers of the request in place of the source's, which gives the
  // content type a reason to be sent.
  req.metadata_directive = "REPLACE";
  req.content.content_type = std::string(10 * 1024 * 1024, 'a');
  auto r = client()->copy_object(req, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailureKind::construction) << r.error().display();
  EXPECT_TRUE(server_->requests().empty());
}

// Small bodies go out with the request headers, larger ones through the read callback: either
// way the server gets the file's bytes whole, also when a reset connection has the request sent
// again, and the progress counts the body once.
TEST_F(Scripted, FileBodiesAroundTheInlineSizeArriveWholeAfterAResend) {
  // 61440 and 61441 bytes are direct neighbours, so a mistake by one at the switch between the two
  // ways of sending shows up. One byte and 300 KiB lie far to either side.
  for (std::size_t size : {std::size_t{1}, std::size_t{4096}, std::size_t{60 * 1024},
                           std::size_t{60 * 1024 + 1}, std::size_t{300 * 1024}}) {
    SCOPED_TRACE(size);
    server_->reset();
    ASSERT_TRUE(server_->load(Json{
        {"rules", {{{"path", "/b/k"}, {"responses", {{{"action", "reset"}}, {{"status", 200}}}}}}}}));
    std::string data(size, '\0');
    // Since 7919 leaves 15 when divided by 26, the bytes run a, p, e, t and so on, repeating after
    // 26. A block of 4096 bytes or another power of two is not a multiple of 26, so losing or
    // repeating one would shift the pattern and fail the comparison.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7919) % 26);
    const std::filesystem::path file = std::filesystem::temp_directory_path() / "ostrel-inline-body.bin";
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << "prefix" << data << "suffix";
    }
    auto progress = std::make_shared<std::atomic<std::uint64_t>>(0);
    // The offset 6 skips "prefix", and the length stops short of "suffix". Either word in the
    // received body would mean that the bounds were not kept.
    auto body = file_body(file, 6, size, progress);
    ASSERT_TRUE(body);
    auto r = client()->put_object({.bucket = "b", .key = "k", .body = *body}, {});
    ASSERT_TRUE(r) << r.error().display();
    auto reqs = server_->requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto& q : reqs) EXPECT_EQ(q.header("Content-Length"), std::to_string(size));
    // The body is compared for the second request, since the connection of the first was reset and
    // may have lost part of it.
    EXPECT_EQ(reqs[1].body, data);
    EXPECT_EQ(reqs[1].method, "PUT");
    EXPECT_FALSE(reqs[1].header("Content-Type"));
    // Bytes sent in the failed attempt must be taken back or not counted twice, otherwise the
    // total could exceed the file's size.
    EXPECT_EQ(progress->load(), size);
    std::filesystem::remove(file);
  }
}

// A drained body arrives whole from the receive buffer, is checked at its end like a pulled one,
// and ends at once when its reader stops or the connection breaks.
TEST_F(Scripted, DrainedBodiesEndAsPulledOnesDo) {
  struct Row {
    const char* name;
    Json response;
    std::size_t refuse_after;  // the sink answers false once this many bytes arrived (0: never)
    std::size_t bytes;         // what the sink took
    const char* failure;       // the failure's text; none: the body ended well
  };
  const Row rows[] = {
      {"whole", {{"status", 200}, {"body_repeat", {"w", 3'000'000}}}, 0, 3'000'000, nullptr},
      {"checksum", {{"status", 200}, {"body", "hellO"}, {"headers", {{"x-amz-checksum-crc32", "NhCmhg=="}}}}, 0, 5,
       "checksum mismatch"},
      {"cut", {{"status", 200}, {"body_repeat", {"x", 100000}}, {"cut_after", 30000}}, 0, 30000, ""},
      // The server stalls after the first bytes: the refusal ends the body, not the stall.
      {"refused", {{"status", 200}, {"body_repeat", {"y", 500000}}, {"stall_after", 20000}}, 1, 0,
       "the body's reader stopped"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(server_->load(Json{{"default", r.response}}));
    // If the refusal did not end the body, the five-second limit would, and the failure's text
    // would then not be the one expected.
    auto g = client(3, std::chrono::seconds(5))->get_object({.bucket = "b", .key = "k"}, {});
    ASSERT_TRUE(g) << g.error().display();
    std::size_t got = 0;
    const std::function<bool(std::string_view)> sink = [&](std::string_view chunk) {
      if (r.refuse_after != 0 && got + chunk.size() >= r.refuse_after) return false;
      got += chunk.size();
      return true;
    };
    auto d = (*g)->drain({}, sink);
    EXPECT_EQ(got, r.bytes);
    if (!r.failure) {
      EXPECT_TRUE(d) << d.error().display();
      auto after = (*g)->next({});
      ASSERT_TRUE(after);
      EXPECT_FALSE(*after);  // used up: the end
      continue;
    }
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind, FailureKind::stream);
    // An empty text in the table accepts whatever wording the broken connection produces; the kind
    // and the byte count are still checked.
    if (*r.failure) {
      EXPECT_EQ(d.error().text, r.failure);
    }
  }
}

// The sink accepts everything, so after the first 100 bytes the stop request is what must end the
// drain. It has to wake the wait itself, as the sink is not called again while the server is
// silent.
TEST_F(Scripted, CancellationWakesADrainedBody) {
  ASSERT_TRUE(server_->load(
      Json{{"default", {{"status", 200}, {"body_repeat", {"z", 50000}}, {"stall_after", 100}}}}));
  auto g = client()->get_object({.bucket = "b", .key = "k"}, {});
  ASSERT_TRUE(g);
  std::stop_source src;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    src.request_stop();
  });
  auto d = (*g)->drain(src.get_token(), [](std::string_view) { return true; });
  t.join();
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().cancelled);
}

}  // namespace
