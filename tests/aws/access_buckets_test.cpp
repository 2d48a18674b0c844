/*
 * Scripts a local server with canned S3 answers and checks what probe_bucket makes of them for
 * versioning, encryption and object lock. A table drives the main test: every case resets the
 * shared server, loads its rules, probes once, then compares the three results and the order of
 * the requests sent. The reset comes before the load so that the request log of one case cannot
 * leak into the next. Two smaller tests show that a bad bucket name fails before anything is sent,
 * and fix the JSON written for a probe result.
 */
#include "aws/buckets.hpp"

#include <gtest/gtest.h>

#include "access_fixture.hpp"
#include "support/scripted_server.hpp"

namespace ostrel::aws {

using core::ErrorCode;
using core::json_dump;

namespace {

using test::ScriptedServer;
using PS = BucketProbe::Status;


// The leading space separates the attribute from the element name it is appended to, as in
// "<VersioningConfiguration" + kNs + "/>".
const char* kNs = " xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"";

// The message is a fixed "m" that no expected result contains, so the cases prove that outcomes
// come from the status and code, not from the server's own text.
std::string err(const std::string& code) { return "<Error><Code>" + code + "</Code><Message>m</Message></Error>"; }

// The null stands for a query parameter without a value, such as the bare "versioning". No path is
// given, so the bucket name in the request is not part of the match.
Json rule(const char* sub, int status, const std::string& body) {
  return Json{{"method", "GET"}, {"query", {{sub, nullptr}}}, {"response", {{"status", status}, {"body", body}}}};
}

struct ProbeCase {
  const char* name;
  Json rules;
  BucketProbe versioning, encryption, objectLock;
};

// A failing sub-request is recorded in its own BucketProbe and does not fail the call:
// probe_bucket must succeed even in the last case, where all three answers are failures.
TEST(ProbeBucket, StatesFromAnswers) {
  auto server = ScriptedServer::start();
  ASSERT_TRUE(server);
  S3Handle handle = test::scripted_handle(server->endpoint(), "eu-west-1");
  // S3 answers with an empty element, without a Status, for a bucket that never had versioning.
  // That becomes the value "Never enabled", not none().
  const std::string never = std::string("<VersioningConfiguration") + kNs + "/>";
  const std::string suspended = std::string("<VersioningConfiguration") + kNs + "><Status>Suspended</Status></VersioningConfiguration>";
  const std::string enabled = std::string("<VersioningConfiguration") + kNs + "><Status>Enabled</Status></VersioningConfiguration>";
  // Rules are joined with ", " and a key id follows its algorithm in brackets: AES256 without a
  // key and aws:kms with k1 give "AES256, aws:kms (k1)".
  const std::string two_rules = std::string("<ServerSideEncryptionConfiguration") + kNs +
                                "><Rule><ApplyServerSideEncryptionByDefault><SSEAlgorithm>AES256</SSEAlgorithm>"
                                "</ApplyServerSideEncryptionByDefault></Rule><Rule><ApplyServerSideEncryptionByDefault>"
                                "<SSEAlgorithm>aws:kms</SSEAlgorithm><KMSMasterKeyID>k1</KMSMasterKeyID>"
                                "</ApplyServerSideEncryptionByDefault></Rule></ServerSideEncryptionConfiguration>";
  const std::string lock_on = std::string("<ObjectLockConfiguration") + kNs +
                              "><ObjectLockEnabled>Enabled</ObjectLockEnabled></ObjectLockConfiguration>";
  // A 404 is read by its code, not its status alone: the two "...NotFoundError" codes mean not
  // configured, while NoSuchBucket is an error with a text.
  const ProbeCase cases[] = {
      {"never versioned, no encryption config, lock not configured",
       Json::array({rule("versioning", 200, never), rule("encryption", 404, err("ServerSideEncryptionConfigurationNotFoundError")),
                    rule("object-lock", 404, err("ObjectLockConfigurationNotFoundError"))}),
       BucketProbe::of("Never enabled"), BucketProbe::none(), BucketProbe::none()},
      {"suspended, two rules, lock enabled",
       Json::array({rule("versioning", 200, suspended), rule("encryption", 200, two_rules), rule("object-lock", 200, lock_on)}),
       BucketProbe::of("Suspended"), BucketProbe::of("AES256, aws:kms (k1)"), BucketProbe::of("Enabled")},
      {"denied encryption, unsupported lock",
       Json::array({rule("versioning", 200, enabled), rule("encryption", 403, err("AccessDenied")),
                    rule("object-lock", 501, err("NotImplemented"))}),
       BucketProbe::of("Enabled"), BucketProbe{PS::denied, {}}, BucketProbe{PS::unsupported, {}}},
      {"network cut during encryption",
       Json::array({rule("versioning", 500, err("InternalError")),
                    Json{{"method", "GET"}, {"query", {{"encryption", nullptr}}}, {"response", {{"action", "reset"}}}},
                    rule("object-lock", 404, err("NoSuchBucket"))}),
       BucketProbe{PS::error, "The storage service reported an internal error. Try again shortly."},
       BucketProbe{PS::error, "Could not reach the storage endpoint. Check the network connection and endpoint URL."},
       BucketProbe{PS::error, "The bucket does not exist."}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(server->reset());
    ASSERT_TRUE(server->load(Json{{"rules", c.rules}}));
    auto r = probe_bucket(handle, "bkt");
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->name, "bkt");
    EXPECT_EQ(r->region, "eu-west-1");
    EXPECT_EQ(r->versioning, c.versioning) << c.name;
    EXPECT_EQ(r->encryption, c.encryption) << c.name;
    EXPECT_EQ(r->objectLock, c.objectLock) << c.name;
    // Three requests in order, whatever their outcome.
    auto reqs = server->requests();
    // (A connection reset may be resent by the transport, so repeats are folded.)
    std::vector<std::string> order;
    // Folds adjacent repeats only: versioning, encryption, encryption, object-lock becomes three
    // entries, but a query that came back after a different one would stay in the list and fail
    // the comparison.
    for (const auto& q : reqs)
      if (order.empty() || order.back() != q.query) order.push_back(q.query);
    EXPECT_EQ(order, (std::vector<std::string>{"versioning", "encryption", "object-lock"})) << c.name;
  }
}

// No rules are loaded because the names must be refused locally; the empty request log at the end
// is the proof. The empty name has its own message, and "a b" fails as InvalidInput.
TEST(ProbeBucket, NameChecksSendNothing) {
  auto server = ScriptedServer::start();
  ASSERT_TRUE(server);
  S3Handle handle = test::scripted_handle(server->endpoint());
  auto empty = probe_bucket(handle, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "Choose a bucket first.");
  auto bad = probe_bucket(handle, "a b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, ErrorCode::InvalidInput);
  EXPECT_TRUE(server->requests().empty());
}

// A "value" member is written for a real value and for an error, where it holds the message; the
// other three states write their status alone. The comparison is on the whole text, so member
// order counts too.
TEST(BucketProbeJson, Forms) {
  Json j = Json::object();
  write_bucket_probe(j, "a", BucketProbe::of("Enabled"));
  write_bucket_probe(j, "b", BucketProbe::none());
  write_bucket_probe(j, "c", BucketProbe{PS::denied, {}});
  write_bucket_probe(j, "d", BucketProbe{PS::unsupported, {}});
  write_bucket_probe(j, "e", BucketProbe{PS::error, "boom"});
  EXPECT_EQ(json_dump(j),
            R"({"a":{"status":"value","value":"Enabled"},"b":{"status":"not-configured"},"c":{"status":"denied"},)"
            R"("d":{"status":"unsupported"},"e":{"status":"error","value":"boom"}})");
}

}  // namespace
}  // namespace ostrel::aws
