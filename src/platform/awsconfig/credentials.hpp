// Credentials providers of the resolver: the shared base, the failure helpers, and the simple
// providers (static keys, environment variables, a caching wrapper and an ordered chain).
//
// Every provider is thread-safe. Failures carry the kinds the S3 error classifier reads:
//   not_loaded             this source has nothing (a chain goes on with the next source)
//   provider_timed_out     the source did not answer in time
//   invalid_configuration  the files or variables describe something unusable
//   provider_error         the source answered with a failure (STS, SSO, a credential process)
// and a chain of texts (outermost first). No text ever holds a key, a token or a response body.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/awsconfig/environment.hpp"
#include "platform/s3/error.hpp"
#include "platform/s3/http.hpp"
#include "platform/s3/sigv4.hpp"

namespace ostrel::awsconfig {

using s3::Credentials;
using s3::CredentialsError;
using s3::CredentialsErrorKind;
using CredentialsResult = std::expected<Credentials, CredentialsError>;
using Clock = std::chrono::system_clock;

CredentialsError not_loaded(std::string text, std::vector<std::string> causes = {});
CredentialsError invalid_configuration(std::string text, std::vector<std::string> causes = {});
CredentialsError provider_failure(std::string text, std::vector<std::string> causes = {});
CredentialsError provider_timed_out(std::string text, std::vector<std::string> causes = {});
// The same error with `text` in front: the old text becomes the first cause.
CredentialsError wrap(CredentialsError e, std::string text);
// "text: cause: cause ..."
std::string display(const CredentialsError& e);

// A named credentials provider. `name` says which source answered ("ostrel", "Environment",
// "AssumeRoleProvider", ...).
class Provider : public s3::CredentialsProvider {
 public:
  virtual std::string name() const = 0;
};

// What the network and process based providers share.
struct ResolverContext {
  Environment env;
  // STS and the single sign-on portal.
  std::shared_ptr<s3::HttpClient> http;
  // Container and instance metadata (short timeouts).
  std::shared_ptr<s3::HttpClient> metadata_http;
  std::function<Clock::time_point()> clock;
  std::chrono::milliseconds process_timeout{60000};
  std::size_t process_output_limit = 1u << 20;

  Clock::time_point now() const { return clock ? clock() : Clock::now(); }
};

// Builds a context with default transports; `ca_bundle` (else AWS_CA_BUNDLE) is the CA file of
// the STS and single sign-on transport.
std::shared_ptr<ResolverContext> make_context(Environment env,
                                              std::optional<std::string> ca_bundle = std::nullopt);

std::shared_ptr<Provider> static_provider(Credentials creds, std::string name = "ostrel");

// AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN, AWS_CREDENTIAL_EXPIRATION.
std::shared_ptr<Provider> environment_provider(Environment env);

// Keeps the inner provider's credentials until `refresh_before` ahead of their expiry and asks it
// again on the first call after that. One load at a time; other callers wait for it. Credentials
// that are already expired when they arrive are refused as a provider error.
std::shared_ptr<Provider> caching_provider(std::shared_ptr<Provider> inner,
                                           std::function<Clock::time_point()> clock = {},
                                           std::chrono::seconds refresh_before = std::chrono::minutes(5));

// Tries each provider in order: the first credentials win; not_loaded goes on with the next one;
// any other failure ends the chain with that failure.
std::shared_ptr<Provider> chain_provider(std::string name, std::vector<std::shared_ptr<Provider>> providers);

// A provider whose body is a function (used for sources built on demand).
std::shared_ptr<Provider> function_provider(std::string name,
                                            std::function<CredentialsResult(std::stop_token)> fn);

// Reads a JSON credentials document with the members AccessKeyId, SecretAccessKey, Token or
// SessionToken, Expiration (RFC 3339). `what` names the source in failure texts. The text is
// not kept.
CredentialsResult credentials_from_json(std::string_view json_text, std::string_view what);

}  // namespace ostrel::awsconfig
