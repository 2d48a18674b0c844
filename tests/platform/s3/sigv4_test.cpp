// Signature V4 cross-checked against botocore (tests/tools/botocore_sign.py) for fixed inputs.
#include "platform/s3/sigv4.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "core/json.hpp"
#include "platform/s3/client.hpp"

using namespace ostrel;
using namespace ostrel::s3;
using ostrel::core::json_parse;

namespace {

// Compares the client's request signing with botocore's and checks the rules around it: how URLs
// are built, which endpoints are accepted and which calls fail before anything is sent. A table of
// cases is signed here one by one while the same inputs are collected as JSON; botocore then signs
// the whole collection in one run, and the results are matched by position. The signing time is
// fixed because a signature covers it, and its text form sent to botocore must name the same
// instant.
std::chrono::system_clock::time_point fixed_time(int day = 2) {
  using namespace std::chrono;
  return sys_days{year{2024} / 1 / day} + hours{3} + minutes{4} + seconds{5};
}

// One signing input, with defaults that make a plain GET to S3. The table sets fields by name, and
// C++ requires such initialisers to follow the order of declaration, so moving a field here can
// break the cases below.
struct Case {
  std::string name{};
  std::string kind = "header";  // header | presign
  std::string method = "GET";
  std::string bucket = "bucket";
  std::string key{};
  std::string query{};  // already encoded
  std::vector<std::pair<std::string, std::string>> headers{};
  std::optional<std::string> body{};
  bool unsigned_payload = false;
  std::optional<std::string> token{};
  std::string service = "s3";
  std::string endpoint = "https://s3.eu-west-1.amazonaws.com";
  bool path_style = true;
  std::int64_t expires = 3600;
  // The signing key is derived once per secret, day, region and service and kept: cases that
  // change one of them after the others check that a kept key is never used for another.
  std::string secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  std::string region = "eu-west-1";
  int day = 2;
};

// The order of the cases matters. They are signed one after another in the same process, so a case
// with another secret, day or region meets signing keys kept from the earlier ones.
std::vector<Case> cases() {
  std::vector<Case> v;
  auto add = [&](Case c) { v.push_back(std::move(c)); };
  add({.name = "plain key", .key = "folder/file.txt"});
  add({.name = "space plus percent", .key = "a b+c%d.txt"});
  add({.name = "unicode and emoji", .key = "fÃ¼r/æ—¥æœ¬/\xF0\x9F\x98\x80.bin"});
  // S3 keys are not file paths: the double slash and the dots are part of the name and must be
  // signed as they stand, not collapsed.
  add({.name = "double slash and dots", .key = "a//b/../c/./d"});
  add({.name = "leading space and reserved", .key = " x?#&=~*'!(),;:@$"});
  add({.name = "trailing slash", .key = "folder/"});
  add({.name = "query",
       .key = "",
       .query = "list-type=2&prefix=a%20b&delimiter=%2F&max-keys=1000"});
  add({.name = "subresource", .key = "", .query = "versioning"});
  add({.name = "empty header",
       .key = "k",
       .headers = {{"x-amz-meta-empty", ""}, {"Content-Type", "text/plain"}}});
  // Signing trims the value and folds inner runs of spaces, so this header counts as "a b" in the
  // signature.
  add({.name = "folded spaces", .key = "k", .headers = {{"x-amz-meta-s", "  a   b  "}}});
  add({.name = "session token",
       .key = "k",
       .token = std::string("FwoGZXIvYXdzEJr//////////token+/=")});
  add({.name = "put body", .method = "PUT", .key = "k", .body = std::string("hello world")});
  add({.name = "put unsigned", .method = "PUT", .key = "k", .unsigned_payload = true});
  add({.name = "virtual host", .key = "x y", .path_style = false});
  // A port other than the scheme's default is part of the Host header and so part of what is
  // signed. The endpoint's own path, /base, comes before the bucket.
  add({.name = "custom port", .key = "k", .endpoint = "https://127.0.0.1:9443/base"});
  add({.name = "presign get", .kind = "presign", .key = "a b+c%/d"});
  add({.name = "presign get token",
       .kind = "presign",
       .key = "k",
       .token = std::string("tok/en+=")});
  // 604800 seconds is seven days, the longest lifetime that presign_url accepts.
  add({.name = "presign put type",
       .kind = "presign",
       .method = "PUT",
       .key = "up/ü.txt",
       .headers = {{"Content-Type", "image/png"}},
       .expires = 604800});
  // The one case outside S3. The service name enters the signing key, and with bucket and key
  // empty the request goes to the root path.
  add({.name = "sts post",
       .method = "POST",
       .bucket = "",
       .key = "",
       .headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
       .body = std::string("Action=GetCallerIdentity&Version=2011-06-15"),
       .service = "sts",
       .endpoint = "https://sts.eu-west-1.amazonaws.com"});
  add({.name = "other secret", .key = "k", .secret = "another/secret+key"});
  add({.name = "next day", .key = "k", .day = 3});
  add({.name = "other region", .key = "k", .region = "us-west-2"});
  add({.name = "presign other region", .kind = "presign", .key = "k", .region = "ap-south-1"});
  // The key for the first HMAC step is AWS4 followed by the secret, here 74 bytes. That exceeds
  // the 64-byte block of SHA-256, so HMAC must hash the key before using it.
  add({.name = "secret longer than a hash block", .key = "k", .secret = std::string(70, 'S')});
  // Returns to the default secret, day and region after others were used, so a kept key that had
  // been overwritten or mixed up would show here.
  add({.name = "back to the first key", .key = "k"});
  return v;
}

// Hands the cases to the Python script and returns what it prints. popen connects one direction
// only, so the input goes through a temporary file. If the script cannot be started the result is
// empty, which the caller notices when parsing it.
std::string run_botocore(const Json& input) {
  // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char in_path[] = "/tmp/sigv4-in-XXXXXX";
  int fd = mkstemp(in_path);
  std::string text = input.dump();
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  std::string cmd =
      std::string("python3 ") + OSTREL_TEST_TOOLS_DIR + "/botocore_sign.py < " + in_path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  unlink(in_path);
  return out;
}

}  // namespace

TEST(SigV4, MatchesBotocoreByteForByte) {
  auto table = cases();
  Json input = Json::array();
  std::vector<std::string> ours;
  for (const auto& c : table) {
    ResolvedEndpoint ep;
    ClientConfig cfg;
    cfg.endpoint_url = c.endpoint;
    ep = *resolve_endpoint(cfg);
    std::string url = object_url(ep, c.path_style, c.bucket, c.key, c.query);
    Credentials cr{"AKIDEXAMPLE", SecretString(c.secret), std::nullopt, std::nullopt};
    if (c.token) cr.session_token = SecretString(*c.token);
    // The day is used here and again in the time text below. Both must come from the same case, or
    // the two sides would sign different instants.
    SigningParams sp{c.region, c.service, fixed_time(c.day), c.service == "s3"};
    Json j = {{"kind", c.kind},
              {"method", c.method},
              {"url", url},
              {"access_key", cr.access_key_id},
              {"secret_key", std::string(cr.secret_access_key.view())},
              {"token", c.token ? Json(*c.token) : Json(nullptr)},
              {"region", c.region},
              {"service", c.service},
              {"time", fmt::format("202401{:02}T030405Z", c.day)},
              {"expires", c.expires},
              {"unsigned", c.unsigned_payload},
              {"body", c.body ? Json(*c.body) : Json(nullptr)}};
    Json hs = Json::array();
    for (auto& [n, v] : c.headers) hs.push_back({n, v});
    j["headers"] = hs;
    input.push_back(j);
    // The signer gets the same headers, in the same order, as were written to the JSON.
    Headers h;
    for (auto& [n, v] : c.headers) h.add(n, v);
    // The two kinds leave their signature in different places: presigning returns a whole URL with
    // the signature in its query, while signing a request adds an authorization header. Each is
    // compared with the matching field of botocore's answer.
    if (c.kind == "presign") {
      auto u = presign_url(c.method, url, h, cr, sp, c.expires);
      ASSERT_TRUE(u) << c.name;
      ours.push_back(*u);
    } else {
      HttpRequest req;
      req.method = c.method;
      req.url = url;
      req.headers = h;
      if (c.body) req.body = memory_body(*c.body);
      // A request without a body is signed with the hash of the empty string.
      std::string hash =
          c.unsigned_payload ? std::string(kUnsignedPayload) : sha256_hex(c.body.value_or(""));
      ASSERT_TRUE(sign_request(req, cr, sp, hash)) << c.name;
      ours.push_back(std::string(*req.headers.get("authorization")));
    }
  }
  std::string out = run_botocore(input);
  auto theirs = json_parse(out);
  ASSERT_TRUE(theirs) << "botocore_sign.py failed: " << out;
  // Asserted, because the loop below indexes both lists with the same position.
  ASSERT_EQ(theirs->size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Json& t = (*theirs)[i];
    std::string expect = table[i].kind == "presign" ? t["url"].get<std::string>()
                                                    : t["authorization"].get<std::string>();
    EXPECT_EQ(ours[i], expect) << table[i].name;
  }
}

// The accepted range is 1 to 604800 seconds, both ends included. The values just outside it, 0 and
// 604801, and a negative one are refused as construction failures.
TEST(SigV4, PresignRefusesExpiryOutsideRange) {
  Credentials cr{"AK", SecretString("SK"), std::nullopt, std::nullopt};
  SigningParams sp{"us-east-1", "s3", fixed_time(), true};
  for (std::int64_t e : {0L, 604801L, -1L}) {
    auto u = presign_url("GET", "https://h/b/k", {}, cr, sp, e);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().kind, FailureKind::construction);
  }
  EXPECT_TRUE(presign_url("GET", "https://h/b/k", {}, cr, sp, 1));
  EXPECT_TRUE(presign_url("GET", "https://h/b/k", {}, cr, sp, 604800));
}

// Shows when the bucket moves into the host name and when it stays in the path. On AWS over https
// a dotted name stays in the path, as a wildcard certificate covers one label only; the plain http
// endpoint keeps it in the host. Names that are no valid host label and endpoints that are IP
// addresses use the path too.
TEST(Addressing, UrlsByStyle) {
  struct Row {
    std::string endpoint;  // empty: AWS region
    std::string region;
    bool force;
    std::string bucket, key, query, expect;
  };
  // With an empty key, the host style still has the root slash before the query, while the path
  // style ends at the bucket without one. The key a/../b must keep its dots, or it would name
  // another object.
  std::vector<Row> rows = {
      {"", "eu-west-1", false, "my-bucket", "a b/c+d", "",
       "https://my-bucket.s3.eu-west-1.amazonaws.com/a%20b/c%2Bd"},
      {"", "cn-north-1", false, "bkt", "k", "", "https://bkt.s3.cn-north-1.amazonaws.com.cn/k"},
      {"", "us-east-1", true, "bkt", "k", "", "https://s3.us-east-1.amazonaws.com/bkt/k"},
      {"", "us-east-1", false, "my.dotted.bucket", "k", "",
       "https://s3.us-east-1.amazonaws.com/my.dotted.bucket/k"},
      {"", "us-east-1", false, "Upper_Case", "k", "",
       "https://s3.us-east-1.amazonaws.com/Upper_Case/k"},
      {"http://localhost:9000", "us-east-1", false, "my.dotted", "k", "",
       "http://my.dotted.localhost:9000/k"},
      {"http://127.0.0.1:9000", "us-east-1", false, "bkt", "k", "", "http://127.0.0.1:9000/bkt/k"},
      {"https://minio.example:8443/base/", "us-east-1", true, "bkt", "a/../b", "",
       "https://minio.example:8443/base/bkt/a/../b"},
      {"https://minio.example", "us-east-1", false, "bkt", "", "list-type=2",
       "https://bkt.minio.example/?list-type=2"},
      {"https://minio.example", "us-east-1", true, "bkt", "", "location",
       "https://minio.example/bkt?location"},
      {"https://minio.example", "us-east-1", true, "", "", "", "https://minio.example/"},
  };
  for (const auto& r : rows) {
    ClientConfig cfg;
    cfg.region = r.region;
    if (!r.endpoint.empty()) cfg.endpoint_url = r.endpoint;
    auto ep = resolve_endpoint(cfg);
    ASSERT_TRUE(ep) << r.endpoint;
    EXPECT_EQ(object_url(*ep, r.force, r.bucket, r.key, r.query), r.expect);
  }
}

TEST(Addressing, CopySourceAndEndpointChecks) {
  // The slashes and the tilde stay as they are, while the space, the plus and the percent sign are
  // encoded. A version id is appended as a query, as the next check shows.
  EXPECT_EQ(copy_source_header("src", "a b+c%/~d"), "src/a%20b%2Bc%25/~d");
  EXPECT_EQ(copy_source_header("src", "k", std::string("v1")), "src/k?versionId=v1");
  // The first entries are another scheme, a login, a query and a fragment, none of which an
  // endpoint may have, and a text that is no URL.
  for (std::string bad :
       {"ftp://x", "https://u:p@host", "https://host/?q", "https://host#f", "not a url",
        // Texts that are no parser's serialisation: read as they stand they would name another host.
        "https://s3.exa\tmple.com", "https://s3.exa\nmple.com", "https://s3%2Eexample.com",
        "https://b\u00fccher.example", "https://host\\base", "https://host/a b"}) {
    ClientConfig cfg;
    cfg.endpoint_url = bad;
    EXPECT_FALSE(resolve_endpoint(cfg)) << bad;
  }
  // The lookup is passed in as a function, so the test leaves the real environment alone. Both
  // variables are set here, and the one specific to S3 must win.
  auto env = [](const char* n) -> const char* {
    std::string s = n;
    if (s == "AWS_ENDPOINT_URL") return "https://generic";
    if (s == "AWS_ENDPOINT_URL_S3") return "https://s3-specific";
    return nullptr;
  };
  EXPECT_EQ(endpoint_url_from_env(env), "https://s3-specific");
  // The ignore switch overrides a configured endpoint, so no value may be returned although the
  // general variable is set.
  auto ignored = [](const char* n) -> const char* {
    std::string s = n;
    if (s == "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS") return "true";
    if (s == "AWS_ENDPOINT_URL") return "https://generic";
    return nullptr;
  };
  EXPECT_FALSE(endpoint_url_from_env(ignored));
}

// The endpoint points at port 1, where a request that was really sent would end as a network
// failure. The construction kind thus shows that the empty key, upload id and bucket were caught
// beforehand.
TEST(Client, EmptyNamesFailBeforeSending) {
  ClientConfig cfg;
  cfg.endpoint_url = "https://127.0.0.1:1";
  cfg.credentials = static_credentials({"AK", SecretString("SK"), std::nullopt, std::nullopt});
  auto c = S3Client::create(cfg);
  ASSERT_TRUE(c);
  std::stop_token st;
  auto h = (*c)->head_object({.bucket = "b", .key = ""}, st);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind, FailureKind::construction);
  auto a = (*c)->abort_multipart_upload({"b", "k", ""}, st);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, FailureKind::construction);
  auto l = (*c)->list_objects_v2({.bucket = ""}, st);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, FailureKind::construction);
  DeleteObjectsRequest d{.bucket = "b"};
  // One more than the 1000 keys S3 accepts in a single delete request.
  d.objects.resize(1001, ObjectIdentifier{"k", std::nullopt});
  EXPECT_FALSE((*c)->delete_objects(d, st));
}

// The same configuration is tried twice, and the permission is the one thing changed between the
// two calls.
TEST(Client, PlainHttpNeedsPermission) {
  ClientConfig cfg;
  cfg.endpoint_url = "http://127.0.0.1:9000";
  cfg.credentials = static_credentials({"AK", SecretString("SK"), std::nullopt, std::nullopt});
  EXPECT_FALSE(S3Client::create(cfg));
  cfg.transport.allow_http = true;
  EXPECT_TRUE(S3Client::create(cfg));
}

namespace {
// Stands in for a credentials chain that finds nothing, so that the tests can follow its error to
// the caller.
class FailingProvider final : public CredentialsProvider {
 public:
  std::expected<Credentials, CredentialsError> provide(std::stop_token) override {
    return std::unexpected(CredentialsError{
        CredentialsErrorKind::not_loaded, "no credentials in the chain", {"profile x"}});
  }
};
}  // namespace

// Creating the client succeeds, because credentials are first asked for when a call needs them.
// The provider's error then travels as the first cause of the failure, where callers can read its
// kind instead of parsing text.
TEST(Client, CredentialsFailureIsCarriedAsCause) {
  ClientConfig cfg;
  cfg.endpoint_url = "https://127.0.0.1:1";
  cfg.credentials = std::make_shared<FailingProvider>();
  auto c = S3Client::create(cfg);
  ASSERT_TRUE(c);
  auto r = (*c)->list_buckets({}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailureKind::construction);
  // Asserted before the first cause is read, since indexing an empty list is undefined.
  ASSERT_FALSE(r.error().causes.empty());
  EXPECT_EQ(r.error().causes[0].credentials, CredentialsErrorKind::not_loaded);
  // The text is built from the outside in: the client's own words, then the provider's message,
  // then its context entry "profile x".
  EXPECT_EQ(r.error().display(),
            "failed to load credentials: no credentials in the chain: profile x");
  // Presigning sends nothing but needs the credentials as well, so it must report the same cause.
  auto p = (*c)->presign({.method = "GET", .bucket = "b", .key = "k"});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().causes[0].credentials, CredentialsErrorKind::not_loaded);
}
