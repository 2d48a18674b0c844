// URL parsing on the cases where the WHATWG rules differ from a plain RFC 3986 reading, and the
// endpoint checks built on it.
#include <gtest/gtest.h>

#include "model/endpoint.hpp"
#include "model/url.hpp"

namespace ostrel::model {

using core::ErrorCode;

namespace {

// Tables of inputs and expected answers drive the URL parser and the endpoint check, with a null
// pointer marking the unusual outcome in each: no URL here, no complaint in the endpoint table.
// Between the tables, single URLs are taken apart field by field. The parser's results explain
// several endpoint messages, since text that does not parse and text that parses with an
// unexpected scheme are refused differently.
struct HostCase {
  const char* input;
  const char* host;  // nullptr: the text is no valid URL
};

TEST(UrlParse, HostsFollowTheWhatwgRules) {
  // In the IPv4 forms the last number fills all the bytes that remain: 127.1 is 127 followed by 1
  // spread over three bytes, and 2130706433 is 127 * 2^24 + 1, the same address. So 0x100000000,
  // which is 2^32, is one too large, and 256 does not fit the single byte left in 1.2.3.256. A
  // host whose last label is a number, such as example.123, is read as IPv4 and fails. IPv6 hosts
  // keep their brackets.
  const HostCase cases[] = {
      {"https://s3.example.com", "s3.example.com"},
      {"https://S3.Example.COM:9000/path", "s3.example.com"},
      {"http:example.com", "example.com"},              // special schemes ignore missing slashes
      {"https:\\\\example.com\\x", "example.com"},      // backslashes count as slashes
      {"https:////example.com", "example.com"},
      {"  https://example.com  ", "example.com"},       // outer blanks are stripped
      {"https://exa\tmple.com", "example.com"},         // tabs are dropped anywhere
      {"https://%41bc.com", "abc.com"},                 // percent-decoded, then lowered
      {"https://bücher.de", "xn--bcher-kva.de"},        // UTS #46 to ASCII
      {"https://0x7f.1", "127.0.0.1"},                  // IPv4 number forms
      {"https://127.1", "127.0.0.1"},
      {"https://2130706433", "127.0.0.1"},
      {"https://[::1]:9000", "[::1]"},
      {"https://[0:0:0:0:0:ffff:7f00:1]", "[::ffff:7f00:1]"},
      {"https://[::ffff:127.0.0.1]", "[::ffff:7f00:1]"},
      {"https://a..b", "a..b"},
      {"https://under_score.example", "under_score.example"},
      {"https://", nullptr},
      {"https://:443", nullptr},
      {"https://user@", nullptr},
      {"https://exa mple.com", nullptr},
      {"https://exa%20mple.com", nullptr},
      {"https://a<b", nullptr},
      {"https://1.2.3.256", nullptr},
      {"https://example.123", nullptr},
      {"https://0x100000000", nullptr},
      {"https://[::1", nullptr},
      {"https://[1:2:3:4:5:6:7:8:9]", nullptr},
      {"https://host:99999", nullptr},
      {"https://host:80a", nullptr},
      {"https://xn--a.com", nullptr},
      {"example.com", nullptr},
      {"/", nullptr},
      {"", nullptr},
      {"1http://x", nullptr},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.input);
    // A refused row only records a failure and the loop goes on, while the assertions in the other
    // branch end the test, because the lines after them read the value.
    if (c.host == nullptr) {
      EXPECT_FALSE(u.has_value()) << c.input;
    } else {
      ASSERT_TRUE(u.has_value()) << c.input;
      ASSERT_TRUE(u->host.has_value()) << c.input;
      EXPECT_EQ(*u->host, c.host) << c.input;
    }
  }
}

TEST(UrlParse, PortsPathsQueriesAndCredentials) {
  // The parts are held without their delimiters, except that the path keeps its leading slash.
  auto u = parse_url("https://user:pw@h.example:8443/a/b?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "user");
  EXPECT_EQ(u->password, "pw");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->fragment, "frag");

  auto d = parse_url("HTTPS://h:443");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->scheme, "https");
  EXPECT_FALSE(d->port);  // the default port is dropped
  // An empty path becomes "/" for a special scheme such as https.
  EXPECT_EQ(d->path, "/");

  // A bare "?" gives an empty query, while a missing "#" gives no fragment at all.
  auto e = parse_url("https://h/?");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->query, "");
  EXPECT_FALSE(e->fragment);

  auto at = parse_url("https://a@b@host/");  // the last "@" ends the credentials
  ASSERT_TRUE(at);
  EXPECT_EQ(*at->host, "host");
  // The earlier "@" stays in the user name as a plain character, not percent-encoded.
  EXPECT_EQ(at->username, "a@b");

  // Because this parses, the endpoint check below answers "localhost:9000" with the https message
  // and not with the one about a full URL.
  auto opaque = parse_url("localhost:9000");  // a scheme "localhost" with an opaque path
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->scheme, "localhost");
  EXPECT_FALSE(opaque->host);

  // A scheme that is not special still gets a host when "//" follows it.
  auto nonspecial = parse_url("s3://bucket/key");
  ASSERT_TRUE(nonspecial);
  EXPECT_EQ(*nonspecial->host, "bucket");
}

struct EndpointCase {
  const char* endpoint;
  bool insecure;
  const char* message;  // nullptr: accepted
};

TEST(ValidateEndpoint, MessagesInCheckOrder) {
  // The messages are compared in full, so a change of wording in the check needs the same change
  // here.
  const char* full = "The endpoint must be a full URL, e.g. https://s3.example.com";
  const char* plain =
      "Plain HTTP endpoints are disabled. Enable \"Allow insecure HTTP\" in the advanced settings "
      "if this is a local development server.";
  const char* https = "The endpoint must use https://.";
  const char* creds = "Do not put credentials in the endpoint URL. Use the credential fields instead.";
  const char* query = "The endpoint URL must not contain a query or fragment.";
  const EndpointCase cases[] = {
      {"https://s3.example.com", false, nullptr},
      {"https://minio.local:9000/base/path", false, nullptr},
      {"https://[::1]:9000", false, nullptr},
      {"http://127.0.0.1:9000", false, plain},
      {"http://127.0.0.1:9000", true, nullptr},
      {"HTTP://127.0.0.1", false, plain},
      {"ftp://files.example.com", false, https},
      {"ftp://files.example.com", true, https},
      {"localhost:9000", false, https},
      {"mailto:someone@example.com", false, https},
      {"https://user@s3.example.com", false, creds},
      {"https://:secret@s3.example.com", false, creds},
      {"https://@s3.example.com", false, nullptr},
      {"https://s3.example.com?", false, query},
      {"https://s3.example.com/#", false, query},
      {"https://s3.example.com/?a=b", false, query},
      {"https://user@s3.example.com?x", false, creds},
      {"http://user@h?x", false, plain},
      {"", false, full},
      {"/", false, full},
      {"s3.example.com", false, full},
      {"https://", false, full},
      {"https://bad host", false, full},
      {"https://h:70000", false, full},
  };
  for (const auto& c : cases) {
    auto r = validate_endpoint(c.endpoint, c.insecure);
    if (c.message == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.endpoint << ": " << (r ? "" : r.error().message);
    } else {
      // Has to stop the test on a wrongly accepted endpoint, as the lines below read the error.
      ASSERT_FALSE(r.has_value()) << c.endpoint;
      EXPECT_EQ(r.error().code, ErrorCode::InvalidInput);
      EXPECT_EQ(r.error().message, c.message) << c.endpoint;
      EXPECT_FALSE(r.error().detail);
      // The same text would be refused again, so the error must not invite a retry.
      EXPECT_FALSE(r.error().retryable);
    }
  }
}

}  // namespace
}  // namespace ostrel::model
