/*
 * Runs the object functions (prefix and existence checks, descriptions, batch deletion) against a
 * scripted server, checking both their results and the requests they send. The fixture supplies a
 * server and a handle; a test loads rules, makes the call, then reads the request log, with a
 * reset between cases whose log is checked. Where rules overlap, the narrower one is listed before
 * the general one. Further tests cover TLS trust, redirects and the helpers that need no server.
 */
#include "aws/objects.hpp"

#include "aws/errors.hpp"

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "access_fixture.hpp"
#include "platform/base/time.hpp"
#include "support/scripted_server.hpp"
#include "support/store_fixture.hpp"

namespace ostrel::aws {

using core::ErrorCode;
using core::json_dump;

namespace {

using test::ScriptedServer;

// Googletest builds a new fixture object for each test, so no test sees the rules or requests of
// another. The server has to start first because the handle is made from its endpoint, and a fatal
// failure in SetUp keeps the test body from running.
class ObjectsScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = ScriptedServer::start();
    ASSERT_TRUE(server_) << "scripted server did not start";
    handle_ = test::scripted_handle(server_->endpoint());
    // make_test_client returns a null pointer when the client cannot be created; stopping here
    // keeps the tests from dereferencing it.
    ASSERT_TRUE(handle_.client);
  }
  std::unique_ptr<ScriptedServer> server_;
  S3Handle handle_;
};

// An empty argument gives a listing with neither a KeyCount nor a Contents element, which is the
// case that must read as no objects.
std::string list_body(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult "
         "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>b</Name>" +
         inner + "</ListBucketResult>";
}

// Either sign is enough: a KeyCount of 0 beside one listed key gives true, and so does a KeyCount
// of 1 with nothing listed. Only the answer with neither gives false.
TEST_F(ObjectsScripted, PrefixHasObjectsLooksAtCountAndContents) {
  struct Case {
    const char* name;
    std::string inner;
    bool want;
  } cases[] = {
      {"count zero but listed", "<KeyCount>0</KeyCount><Contents><Key>p/</Key><Size>0</Size></Contents>", true},
      {"no count, nothing listed", "", false},
      {"count one", "<KeyCount>1</KeyCount>", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(server_->reset());
    ASSERT_TRUE(server_->load(Json{{"rules", Json::array({Json{{"method", "GET"},
                                                                {"path", "/b"},
                                                                {"response", {{"status", 200}, {"body", list_body(c.inner)}}}}})}}));
    auto r = prefix_has_objects(handle_, "b", "p/");
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.name;
    auto reqs = server_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_NE(reqs[0].query.find("max-keys=1"), std::string::npos) << reqs[0].query;
    EXPECT_NE(reqs[0].query.find("prefix=p%2F"), std::string::npos) << reqs[0].query;
    // With a "/" delimiter, a deeper key such as "p/q/r" would be rolled up into a common prefix
    // instead of being listed, so the request must not carry one.
    EXPECT_EQ(reqs[0].query.find("delimiter"), std::string::npos) << reqs[0].query;
  }
}

// An empty `want` means the call itself must fail with `code`; in the other two rows `code` is
// filler and is not checked. A 403 has to stay an error, because it does not tell whether the
// object exists.
TEST_F(ObjectsScripted, ObjectExistsTurnsOnlyAbsenceIntoFalse) {
  struct Case {
    int status;
    std::optional<bool> want;
    ErrorCode code;
  } cases[] = {
      {200, true, ErrorCode::Internal},
      {404, false, ErrorCode::Internal},
      {403, std::nullopt, ErrorCode::AccessDenied},
  };
  // There is no reset because the request log is not read here. All three rules match the same
  // request, so the loop relies on the latest load deciding the answer.
  for (const auto& c : cases) {
    ASSERT_TRUE(server_->load(Json{{"rules", Json::array({Json{{"method", "HEAD"},
                                                                {"path", "/b/k"},
                                                                {"response", {{"status", c.status}}}}})}}));
    auto r = object_exists(handle_, "b", "k");
    if (c.want) {
      ASSERT_TRUE(r) << c.status << ": " << r.error();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, c.code);
    }
  }
}

// The answer carries no storage class header, which S3 leaves out for standard objects, so
// "STANDARD" has to be filled in. Last-Modified is parsed into a time, while Expires is kept as
// the text received.
TEST_F(ObjectsScripted, DescribeObjectReadsEveryHeader) {
  Json headers = Json::array({
      Json::array({"Content-Length", "1234"}),
      Json::array({"ETag", "\"abc-3\""}),
      Json::array({"Last-Modified", "Tue, 05 Mar 2024 14:07:09 GMT"}),
      Json::array({"Content-Type", "text/plain"}),
      Json::array({"Expires", "Wed, 21 Oct 2030 07:28:00 GMT"}),
      Json::array({"x-amz-meta-color", "blue"}),
      Json::array({"x-amz-server-side-encryption", "aws:kms"}),
      Json::array({"x-amz-server-side-encryption-aws-kms-key-id", "key-1"}),
      Json::array({"x-amz-server-side-encryption-bucket-key-enabled", "false"}),
      Json::array({"x-amz-checksum-crc64nvme", "AAAAAAAAAAA="}),
      Json::array({"x-amz-checksum-type", "FULL_OBJECT"}),
      Json::array({"x-amz-version-id", "v1"}),
  });
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({Json{{"method", "HEAD"},
                                                              {"path", "/b/dir/k"},
                                                              {"response", {{"status", 200}, {"headers", headers}}}}})}}));
  auto r = describe_object(handle_, "b", "dir/k");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->bucket, "b");
  EXPECT_EQ(r->key, "dir/k");
  EXPECT_EQ(r->region, "us-east-1");
  EXPECT_EQ(r->size, 1234);
  EXPECT_EQ(r->etag, "\"abc-3\"");
  // The "-3" before the closing quote marks an object uploaded in three parts.
  EXPECT_TRUE(r->etag_is_multipart);
  ASSERT_TRUE(r->last_modified);
  EXPECT_EQ(format_rfc3339(*r->last_modified), "2024-03-05T14:07:09Z");
  EXPECT_EQ(r->content_type, "text/plain");
  EXPECT_EQ(r->expires, "Wed, 21 Oct 2030 07:28:00 GMT");
  EXPECT_EQ(r->storage_class, "STANDARD");
  EXPECT_EQ(r->metadata, (std::map<std::string, std::string>{{"color", "blue"}}));
  EXPECT_EQ(r->server_side_encryption, "aws:kms");
  EXPECT_EQ(r->sse_kms_key_id, "key-1");
  EXPECT_EQ(r->bucket_key_enabled, false);
  EXPECT_EQ(r->checksums.crc64nvme, "AAAAAAAAAAA=");
  EXPECT_EQ(r->checksums.type, "FULL_OBJECT");
  EXPECT_FALSE(r->checksums.crc32);
  EXPECT_EQ(r->version_id, "v1");
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  // S3 sends checksums on a HEAD only if this header asks for them. The scripted server sends them
  // regardless, so the checksum checks above would pass without it; this line is what guards the
  // request.
  EXPECT_EQ(reqs[0].header("x-amz-checksum-mode"), "ENABLED");
}

// An answer to HEAD has no body and so no error code; the 404 status alone has to become
// NoSuchKey.
TEST_F(ObjectsScripted, DescribeObjectMissingAndChecks) {
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({Json{{"method", "HEAD"}, {"response", {{"status", 404}}}}})}}));
  auto missing = describe_object(handle_, "b", "k");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::NoSuchKey);
  EXPECT_EQ(missing.error().message, "The object does not exist.");

  // Clears the HEAD request above from the log, so the final check covers just the two refused
  // calls. With both names empty the bucket is reported, so it is checked before the key.
  ASSERT_TRUE(server_->reset());
  auto no_bucket = describe_object(handle_, "", "");
  ASSERT_FALSE(no_bucket);
  EXPECT_EQ(no_bucket.error().message, "Choose a bucket first.");
  auto no_key = describe_object(handle_, "b", "");
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message, "The object key must not be empty.");
  EXPECT_TRUE(server_->requests().empty());
}

// ETags are passed with their quotes, so the part suffix is looked for inside them. A value of
// three quote characters, with no suffix, must simply give false.
TEST(ObjectRecords, EtagMultipartAndEntries) {
  EXPECT_TRUE(etag_is_multipart(std::string("\"abc-2\"")));
  EXPECT_FALSE(etag_is_multipart(std::string("\"abc\"")));
  EXPECT_FALSE(etag_is_multipart(std::nullopt));
  EXPECT_FALSE(etag_is_multipart(std::string("\"\"\"")));

  // A summary with no key and a negative size becomes an entry with an empty key and size 0, while
  // the optional fields stay empty.
  s3::ObjectSummary o;
  o.size = -5;
  ObjectEntry e = to_object_entry(o);
  EXPECT_EQ(e.key, "");
  EXPECT_EQ(e.size, 0);
  EXPECT_FALSE(e.lastModified);
  EXPECT_FALSE(e.storageClass);

  using namespace std::chrono;
  const Instant base = sys_days{2024y / 3 / 5} + 14h + 7min + 9s;
  // The fraction takes as many groups of three digits as the time needs: none for whole seconds,
  // ".120" for 120 ms, ".000001" for 1 us and ".000000005" for 5 ns.
  const std::pair<Instant, const char*> times[] = {
      {base, "2024-03-05T14:07:09Z"},
      {base + 120ms, "2024-03-05T14:07:09.120Z"},
      {base + 1us, "2024-03-05T14:07:09.000001Z"},
      {base + 5ns, "2024-03-05T14:07:09.000000005Z"},
  };
  for (auto [t, want] : times) EXPECT_EQ(format_rfc3339(t), want);

  // Missing optional fields are written as null rather than left out, so both objects have the
  // same members.
  Json j = Json::object();
  write_object_entries(j, "objects", {ObjectEntry{"a", 3, base, "\"e\"", "GLACIER"}, ObjectEntry{"b", 0, {}, {}, {}}});
  EXPECT_EQ(json_dump(j),
            R"({"objects":[{"key":"a","size":3,"lastModified":"2024-03-05T14:07:09Z","etag":"\"e\"","storageClass":"GLACIER"},)"
            R"({"key":"b","size":0,"lastModified":null,"etag":null,"storageClass":null}]})");
}

// --- deletion --------------------------------------------------------------------------------------

std::string delete_result(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DeleteResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">" +
         inner + "</DeleteResult>";
}

// Keys that the service refuses do not fail the call; they come back as its result. "b" is absent
// from the answer and therefore counts as deleted, leaving two failures in the order of the
// answer.
TEST_F(ObjectsScripted, DeleteBatchReportsPerKeyErrors) {
  const std::string errs =
      "<Error><Key>a</Key><Code>AccessDenied</Code><Message>No a</Message></Error>"
      "<Error><Key>c</Key><Code>AccessDenied</Code><Message>No c</Message></Error>";
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({Json{{"method", "POST"},
                                                              {"response", {{"status", 200}, {"body", delete_result(errs)}}}}})}}));
  auto r = delete_batch(handle_, "b", {"a", "b", "c"});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], (DeleteFailure{"a", "AccessDenied", "No a"}));
  EXPECT_EQ((*r)[1], (DeleteFailure{"c", "AccessDenied", "No c"}));
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find("<Quiet>true</Quiet>"), std::string::npos);
}

// A batch refused with NotImplemented is replaced by one DELETE per key, in order. The failure on
// y does not stop z, so the log holds 1 + 3 = 4 requests.
TEST_F(ObjectsScripted, DeleteBatchFallsBackOneByOneWhenRefused) {
  const std::string not_impl = "<Error><Code>NotImplemented</Code><Message>nope</Message></Error>";
  const std::string denied = "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>";
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({
      Json{{"method", "POST"}, {"response", {{"status", 501}, {"body", not_impl}}}},
      Json{{"method", "DELETE"}, {"path", "/b/y"}, {"response", {{"status", 403}, {"body", denied}}}},
      Json{{"method", "DELETE"}, {"response", {{"status", 204}}}},
  })}}));
  auto r = delete_batch(handle_, "b", {"x", "y", "z"});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].key, "y");
  EXPECT_EQ((*r)[0].code, "AccessDenied");
  // In the one-by-one path the message is the application's own wording, not the "Access Denied"
  // of the body; the batch path above passes the server's text through.
  EXPECT_EQ((*r)[0].message,
            "Access denied. The credentials for this connection are not permitted to perform this action.");
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].path, "/b/x");
  EXPECT_EQ(reqs[2].path, "/b/y");
  EXPECT_EQ(reqs[3].path, "/b/z");
}

// Expired credentials would fail for every key alike, so there is no fallback to single deletes:
// the log must hold the one batch request.
TEST_F(ObjectsScripted, DeleteBatchOtherFailuresEndTheCall) {
  const std::string expired = "<Error><Code>ExpiredToken</Code><Message>old</Message></Error>";
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({Json{{"method", "POST"},
                                                              {"response", {{"status", 400}, {"body", expired}}}}})}}));
  auto r = delete_batch(handle_, "b", {"x", "y"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::ExpiredCredentials);
  EXPECT_EQ(server_->requests().size(), 1u);
}

// An empty list succeeds without a request, and 1001 keys are refused before one is sent. The
// refusal has the code Internal, unlike the InvalidInput used for bad names: splitting longer
// lists is up to the caller.
TEST_F(ObjectsScripted, DeleteBatchLimits) {
  auto none = delete_batch(handle_, "b", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  std::vector<std::string> many(1001, "k");
  auto over = delete_batch(handle_, "b", many);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, ErrorCode::Internal);
  EXPECT_EQ(over.error().message, "delete_batch accepts at most 1000 keys");
  EXPECT_TRUE(server_->requests().empty());

  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({Json{{"method", "POST"},
                                                              {"response", {{"status", 200}, {"body", delete_result("")}}}}})}}));
  // Brings the list down to exactly 1000, the largest size accepted, which must go out as one
  // request. The keys are all "k", so duplicates are not refused either.
  many.pop_back();
  auto full = delete_batch(handle_, "b", many);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(server_->requests().size(), 1u);
}

// A batch that the service is slow to answer has the long answer bound (0.5 s here, beyond the
// 200 ms of ordinary answers); one not answered within it is never sent again: its halves are,
// and a single key not answered in time is the call's error.
TEST_F(ObjectsScripted, ASlowDeleteBatchIsWaitedForAndOneThatTimesOutIsHalved) {
  // The client may make three attempts, so the request counts below show that a batch that timed
  // out is not resent, not merely that retries were off.
  const S3Handle handle{"us-east-1", test::make_test_client(server_->endpoint(), "AKIDTESTTESTTEST", "secret", "us-east-1", 3,
                                                            [](s3::ClientConfig& c) {
                                                              // The scripted delay of 0.5 s lies between these two
                                                              // limits: under the 200 ms one the halves would time
                                                              // out as well, while the 2 s one leaves them room to
                                                              // be answered.
                                                              c.answer_attempt_timeout = std::chrono::milliseconds(200);
                                                              c.long_attempt_timeout = std::chrono::seconds(2);
                                                            }),
                        nullptr};
  std::vector<std::string> keys;
  // Gives k0000 to k0999, so the halves are k0000 to k0499 and k0500 to k0999. In the first half
  // k0499 is the last key, and the stall rule no longer matches.
  for (int i = 0; i < 1000; ++i) keys.push_back(fmt::format("k{:04}", i));
  // Only the whole batch holds k0499 followed by another key.
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({
      Json{{"method", "POST"}, {"body_contains", "<Key>k0499</Key></Object><Object>"}, {"response", {{"action", "stall"}}}},
      Json{{"method", "POST"}, {"body_contains", "<Key>lone</Key>"}, {"response", {{"action", "stall"}}}},
      Json{{"method", "POST"}, {"response", {{"status", 200}, {"delay", 0.5}, {"body", delete_result("")}}}},
  })}}));
  auto r = delete_batch(handle, "b", keys);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->empty());
  std::vector<std::size_t> sizes;
  for (const auto& q : server_->requests()) {
    std::size_t n = 0;
    // Counts the keys of a batch by their opening tags; searching on from `at + 1` moves past the
    // tag just found.
    for (auto at = q.body.find("<Key>"); at != std::string::npos; at = q.body.find("<Key>", at + 1)) ++n;
    sizes.push_back(n);
  }
  // The full batch stalls until its limit, then both halves of 500 are answered. The next line
  // shows that the third request really is the second half, as it holds the last key.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 500, 500}));
  EXPECT_NE(server_->requests().at(2).body.find("<Key>k0999</Key>"), std::string::npos);

  // A single key cannot be halved, so its timeout becomes the error of the call, again after one
  // request despite the three attempts allowed.
  ASSERT_TRUE(server_->reset());
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({Json{{"method", "POST"}, {"response", {{"action", "stall"}}}}})}}));
  auto lone = delete_batch(handle, "b", {"lone"});
  ASSERT_FALSE(lone);
  EXPECT_EQ(lone.error().code, ErrorCode::Timeout);
  EXPECT_EQ(server_->requests().size(), 1u);
}

// A server that takes the requests and never answers: the whole call, halvings and one-by-one
// deletes included, ends at its time limit (0.3 s here) with the request in flight aborted, well
// before the 10 s each request may wait; a cancel during the wait stays a cancel.
TEST_F(ObjectsScripted, ADeleteBatchThatTheServerNeverAnswersEndsAtItsTimeLimit) {
  // Both limits per request are far above the 300 ms given to the whole call, so a result that
  // comes in time can only be due to the limit of the call.
  const S3Handle handle{"us-east-1", test::make_test_client(server_->endpoint(), "AKIDTESTTESTTEST", "secret", "us-east-1", 3,
                                                            [](s3::ClientConfig& c) {
                                                              c.answer_attempt_timeout = std::chrono::seconds(10);
                                                              c.long_attempt_timeout = std::chrono::seconds(10);
                                                            }),
                        nullptr};
  const std::string not_impl = "<Error><Code>NotImplemented</Code><Message>nope</Message></Error>";
  const Json stall = {{"action", "stall"}};
  // `methods` shows how far the call got. A lone POST means that no halving began; POST then
  // DELETE means that the first single delete was cut off and no second one was sent.
  struct Case {
    const char* name;
    Json rules;
    bool cancel;
    ErrorCode code;
    std::string message;
    std::vector<std::string> methods;  // of the requests the server took
  };
  const std::vector<Case> cases = {
      {"the batch is never answered", Json::array({Json{{"method", "POST"}, {"response", stall}}}), false,
       ErrorCode::Timeout, "The server took too long to delete the objects.", {"POST"}},
      {"the batch is refused and the single deletes are never answered",
       Json::array({Json{{"method", "POST"}, {"response", {{"status", 501}, {"body", not_impl}}}},
                    Json{{"method", "DELETE"}, {"response", stall}}}),
       false, ErrorCode::Timeout, "The server took too long to delete the objects.", {"POST", "DELETE"}},
      {"cancelled while the batch is not answered", Json::array({Json{{"method", "POST"}, {"response", stall}}}), true,
       ErrorCode::Cancelled, "The operation was cancelled.", {"POST"}},
  };
  std::vector<std::string> keys;
  for (int i = 0; i < 1000; ++i) keys.push_back(fmt::format("k{:04}", i));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server_->reset());
    ASSERT_TRUE(server_->load(Json{{"rules", c.rules}}));
    const CancelToken cancel;
    std::thread user;
    if (c.cancel) {
      // Waits until the server has logged the batch, so that the cancel arrives while the request
      // is in flight and not before it is sent.
      user = std::thread([&] {
        while (server_->requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cancel.cancel();
      });
    }
    // The cancel case gets 60 s so that the time limit cannot end the call first and turn the
    // expected Cancelled into a Timeout.
    auto r = delete_batch(handle, "b", keys, cancel, c.cancel ? std::chrono::seconds(60) : std::chrono::milliseconds(300));
    // The join comes before the assertions because a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the program. The thread also uses `cancel`,
    // which goes away with this iteration.
    if (user.joinable()) user.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_FALSE(r.error().retryable);
    // The server logs a request once it has read it, which on a loaded machine can come after the
    // client gave up on it: wait for the case's requests (so none lands after the next reset).
    auto taken = server_->requests();
    // Waits at most 500 x 10 ms = 5 s, then compares what has arrived, so a request that never
    // came shows up as a mismatch and not as a hang.
    for (int i = 0; i < 500 && taken.size() < c.methods.size(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      taken = server_->requests();
    }
    std::vector<std::string> methods;
    for (const auto& q : taken) methods.push_back(q.method);
    EXPECT_EQ(methods, c.methods);
  }
}

// An HTTPS endpoint whose certificate is self-signed: the failure says that the certificate of
// that host was not trusted (once, not retried), where it said the endpoint could not be reached;
// with a CA bundle that holds the certificate the same server answers.
TEST(UntrustedEndpoint, TheFailureNamesTheCertificateAndTheHost) {
  const std::filesystem::path dir = testing::make_temp_dir();
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  // The subjectAltName holds the IP address because the client connects by address and checks the
  // certificate against it; a trusted issuer alone would not be enough. "-nodes" leaves the key
  // unencrypted, so the server can load it without a passphrase.
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
                         "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert +
                         " </dev/null >/dev/null 2>&1").c_str()),
            0);
  auto server = ScriptedServer::start_tls(cert, key);
  ASSERT_TRUE(server);
  // The default answer serves requests that no rule matches; its body is a valid, empty bucket
  // list, which the trusted client must be able to read.
  ASSERT_TRUE(server->load(Json{{"default", {{"status", 200}, {"body", "<ListAllMyBucketsResult><Buckets/></ListAllMyBucketsResult>"}}}}));
  auto untrusted = test::make_test_client(server->endpoint(), "AKIDTESTTESTTEST", "secret", "us-east-1", 3);
  auto r = untrusted->list_buckets({}, {});
  ASSERT_FALSE(r);
  const AppError e = classify_sdk_error(r.error());
  EXPECT_EQ(e.code, ErrorCode::Network);
  EXPECT_EQ(e.message,
            "The TLS certificate of 127.0.0.1 was not trusted, so no connection was made. Check the endpoint URL, or set "
            "a CA bundle that trusts it: the AWS_CA_BUNDLE environment variable, or ca_bundle in the AWS CLI profile.");
  EXPECT_FALSE(e.retryable);
  // The underlying transport error is kept in `detail`, apart from the message meant for the user.
  EXPECT_NE(e.detail.value_or("").find("certificate"), std::string::npos) << e.detail.value_or("");

  // Same server and keys, with the self-signed certificate as its own CA bundle: success here
  // shows that trust was what stopped the first client.
  auto trusted = test::make_test_client(server->endpoint(), "AKIDTESTTESTTEST", "secret", "us-east-1", 1,
                                        [&](s3::ClientConfig& c) { c.transport.ca_bundle = cert; });
  auto ok = trusted->list_buckets({}, {});
  EXPECT_TRUE(ok) << classify_sdk_error(ok.error());
  EXPECT_EQ(server->requests().size(), 1u);  // the untrusted attempts never reached it
  std::error_code ec;
  // The overload with an error code does not throw, so a failed cleanup cannot fail the test.
  std::filesystem::remove_all(dir, ec);
}

// Answers that redirect a GET or a HEAD without naming a region say that the endpoint redirected
// the request (and where to), not that the bucket is in another region or that the error is
// unexpected; one that names a region still says the bucket is elsewhere.
TEST_F(ObjectsScripted, RedirectsThatNameNoRegionSayTheRequestWasRedirected) {
  const std::string kRedirected = "The storage endpoint redirected the request elsewhere. Check the endpoint URL.";
  struct Row {
    const char* name;
    const char* method;
    Json response;
    ErrorCode code;
    std::string message;
  };
  // The region header decides between the two outcomes: the two 307 rows differ in nothing else,
  // yet one is a Service error and the other WrongRegion.
  const std::vector<Row> rows = {
      {"302 on a GET", "GET", {{"status", 302}, {"headers", {{"Location", "https://elsewhere.example/b/k?sig=1"}}}},
       ErrorCode::Service, kRedirected},
      {"307 on a GET", "GET", {{"status", 307}}, ErrorCode::Service, kRedirected},
      {"301 on a HEAD", "HEAD", {{"status", 301}}, ErrorCode::Service, kRedirected},
      {"307 naming a region", "GET", {{"status", 307}, {"headers", {{"x-amz-bucket-region", "eu-west-1"}}}},
       ErrorCode::WrongRegion, "The bucket is in a different region."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(server_->reset());
    // Loaded as the default answer, so one row format serves GET and HEAD without naming a method
    // or path to match.
    ASSERT_TRUE(server_->load(Json{{"default", row.response}}));
    // The two calls return different result types, so the failure they have in common is copied
    // out before `got` goes out of scope.
    std::optional<s3::Failure> failure;
    if (std::string_view(row.method) == "GET") {
      auto got = handle_.client->get_object({.bucket = "b", .key = "k"}, {});
      ASSERT_FALSE(got);
      failure = got.error();
    } else {
      auto got = handle_.client->head_object({.bucket = "b", .key = "k"}, {});
      ASSERT_FALSE(got);
      failure = got.error();
    }
    const AppError e = classify_sdk_error(*failure);
    EXPECT_EQ(e.code, row.code);
    EXPECT_EQ(e.message, row.message);
    EXPECT_FALSE(e.retryable);
    // Applies to the 302 row alone. The detail names the target up to its path and drops the
    // "?sig=1" query, so a signature in a redirect address does not end up in the error text.
    if (row.response.contains("headers") && row.response["headers"].contains("Location")) {
      EXPECT_EQ(e.detail, "HTTP 302 (to https://elsewhere.example/b/k)");
    }
  }
}

// `first` is set once, from the first failure seen, and later calls leave it alone; `remaining`
// grows across calls. So "c" with code X adds its key but does not replace "AccessDenied: Denied".
TEST(CollectDeleteErrors, FirstTextAndRemainingKeys) {
  std::optional<std::string> first;
  std::vector<std::string> remaining;
  collect_delete_errors(first, remaining, {{"a", "AccessDenied", "Denied"}, {"b", std::nullopt, std::nullopt}});
  EXPECT_EQ(first, "AccessDenied: Denied");
  collect_delete_errors(first, remaining, {{"c", "X", std::nullopt}});
  EXPECT_EQ(first, "AccessDenied: Denied");
  EXPECT_EQ(remaining, (std::vector<std::string>{"a", "b", "c"}));

  // Code and message are joined with ": " when both exist. With one missing the other stands alone
  // without the separator, and with neither the text is "unknown error".
  const std::pair<DeleteFailure, const char*> single[] = {
      {{"k", std::nullopt, std::nullopt}, "unknown error"},
      {{"k", std::nullopt, "only message"}, "only message"},
      {{"k", "OnlyCode", std::nullopt}, "OnlyCode"},
  };
  for (const auto& [f, want] : single) {
    std::optional<std::string> t;
    std::vector<std::string> rest;
    collect_delete_errors(t, rest, {f});
    EXPECT_EQ(t, want);
  }
}

}  // namespace
}  // namespace ostrel::aws
