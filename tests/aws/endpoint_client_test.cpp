// A checked endpoint is what is stored and what the S3 client contacts.
#include <gtest/gtest.h>

#include "aws/client.hpp"
#include "model/endpoint.hpp"
#include "platform/awsconfig/credentials.hpp"
#include "platform/s3/client.hpp"
#include "profiles/validation.hpp"

namespace ostrel::aws {

using model::canonical_endpoint;

namespace {

// What the editor's check accepts is what is stored and what the client contacts: the host the
// URL parser read, never another one read by a second splitter.
TEST(EndpointValue, CheckStoredValueAndRequestHostAgree) {
  struct Case {
    const char* typed;
    bool insecure;
    const char* stored;
  };
  const Case cases[] = {
      {"https://s3.exa\tmple.com", false, "https://s3.example.com"},
      {"https://s3.exa\nmple.com:9000", false, "https://s3.example.com:9000"},
      {"https://s3.example.com\\base", false, "https://s3.example.com/base"},
      {"https://evil.example\\@s3.amazonaws.com", false, "https://evil.example/@s3.amazonaws.com"},
      {"https://s3%2Eexample.com", false, "https://s3.example.com"},
      {"https://b\u00fccher.example/", false, "https://xn--bcher-kva.example"},
      {"http://0x7f.1:9000", true, "http://127.0.0.1:9000"},
      {"HTTPS://S3.EXAMPLE.com:443/Base//", false, "https://s3.example.com/Base"},
      {"https://[0:0::1]:9000", false, "https://[::1]:9000"},
      {"https://s3.example.com/a b", false, "https://s3.example.com/a%20b"},
  };
  AwsConfig config;
  s3::Credentials keys;
  keys.access_key_id = "AKIDTESTTESTTEST";
  keys.secret_access_key = SecretString("s");
  config.credentials = awsconfig::static_provider(std::move(keys));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    profiles::ProfileInput in;
    in.name = "endpoint";
    in.endpoint = c.typed;
    in.options.allow_insecure_http = c.insecure;
    in.auth.kind = model::AuthConfig::Static{};
    auto checked = profiles::validate_profile_input(std::move(in));
    ASSERT_TRUE(checked) << checked.error().message;
    ASSERT_TRUE(checked->endpoint);
    EXPECT_EQ(*checked->endpoint, c.stored);
    auto again = canonical_endpoint(*checked->endpoint, c.insecure);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, c.stored);

    model::Profile stored;
    stored.name = "endpoint";
    stored.endpoint = checked->endpoint;
    stored.options = checked->options;
    stored.path_style = true;
    auto cfg = s3_client_config(config, stored, "us-east-1");
    ASSERT_TRUE(cfg) << cfg.error().message;
    auto ep = s3::resolve_endpoint(*cfg);
    ASSERT_TRUE(ep);
    EXPECT_EQ(s3::object_url(*ep, true, "bk", "k", ""), std::string(c.stored) + "/bk/k");
    EXPECT_EQ(cfg->transport.allow_http, c.insecure);
  }

  // A stored endpoint that no longer reads is refused with the check's own message, not sent.
  model::Profile old;
  old.name = "old";
  old.endpoint = "https://bad host";
  auto refused = build_s3_client(config, old, "us-east-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The endpoint must be a full URL, e.g. https://s3.example.com");
}

}  // namespace
}  // namespace ostrel::aws
