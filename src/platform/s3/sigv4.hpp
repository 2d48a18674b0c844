// AWS Signature Version 4: header signing and query-string presigning for any service
// ("s3", "sts", ...), matching botocore byte for byte.
//
// Rules (as the AWS SDKs apply them):
// - Canonical URI: for "s3" the URL's path exactly as sent (already percent-encoded, never encoded
//   again or normalised: "a/../b" and "//" stay); for other services the path is normalised and
//   each segment encoded once more, as botocore does.
// - Canonical query: the URL's query split on '&' and '=', each name and value decoded and
//   re-encoded with the unreserved set (A-Z a-z 0-9 - _ . ~), sorted by name then value.
// - Signed headers: every request header except user-agent, expect and x-amzn-trace-id, plus
//   host (computed from the URL: host, and ":port" when it is not the scheme's default), names
//   lower-cased, values trimmed with inner whitespace runs folded to one space. Headers with an
//   empty value are signed (and the transport sends them empty).
// - `sign_request` adds to the request: Host, X-Amz-Date, X-Amz-Security-Token (when the
//   credentials carry a session token), X-Amz-Content-SHA256 (when `content_sha256_header`; S3
//   wants it, STS does not) and Authorization.
// Secrets: the secret key is only read here; nothing is logged. Each signing thread keeps the
// last key it derived (secret, day, region and service) with the secret it came from, in memory
// that is zeroed when replaced or when the thread ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/base/secret.hpp"
#include "platform/s3/error.hpp"
#include "platform/s3/http.hpp"

namespace ostrel::s3 {

struct Credentials {
  std::string access_key_id;
  SecretString secret_access_key;
  std::optional<SecretString> session_token;
  // When temporary credentials stop working (informational; the provider refreshes).
  std::optional<std::chrono::system_clock::time_point> expiration;
};

// Source of credentials for signing; called before every request attempt (it may cache and
// refresh). Thread-safe. Implemented by the AWS configuration layer; `static_credentials` here.
class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual std::expected<Credentials, CredentialsError> provide(std::stop_token stop) = 0;
};

std::shared_ptr<CredentialsProvider> static_credentials(Credentials c);

// Payload hash values.
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
// Hex SHA-256 of the empty string.
inline constexpr std::string_view kEmptyPayloadSha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct SigningParams {
  std::string region;                          // e.g. "us-east-1"
  std::string service = "s3";                  // "s3", "sts", ...
  std::chrono::system_clock::time_point time;  // signing time (whole seconds are used)
  bool content_sha256_header = true;           // add X-Amz-Content-SHA256 (S3)
};

// Signs `req` in place. `payload_hash` is the lowercase hex SHA-256 of the body or
// "UNSIGNED-PAYLOAD". Fails (construction) only for a URL that cannot be parsed.
S3Result<void> sign_request(HttpRequest& req, const Credentials& creds, const SigningParams& params,
                            std::string_view payload_hash);

// Presigns `method` on `url` with the auth in the query string: X-Amz-Algorithm, X-Amz-Credential,
// X-Amz-Date, X-Amz-Expires, X-Amz-SignedHeaders, X-Amz-Security-Token (when the credentials have
// one, included in the signature as S3 expects) and X-Amz-Signature, with UNSIGNED-PAYLOAD.
// `headers` are extra headers to sign (e.g. Content-Type for a PUT link); host is always signed.
// `expires_secs` must be 1..604800, else a construction failure. Answers the whole URL.
S3Result<std::string> presign_url(std::string_view method, std::string_view url,
                                  const Headers& headers, const Credentials& creds,
                                  const SigningParams& params, std::int64_t expires_secs);

// Pieces exposed for tests and other signers.
std::string sha256_hex(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);  // raw bytes
std::string hex_lower(std::string_view bytes);
std::string amz_date(std::chrono::system_clock::time_point t);  // 20240102T030405Z
// Percent-encodes every byte outside A-Z a-z 0-9 - _ . ~ (and '/' when keep_slash).
std::string uri_encode(std::string_view s, bool keep_slash = false);

}  // namespace ostrel::s3
