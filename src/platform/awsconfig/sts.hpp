// STS over its Query protocol: AssumeRole and GetCallerIdentity (signed, service "sts") and
// AssumeRoleWithWebIdentity (unsigned). Requests are POSTs of a form body to the endpoint's path.
//
// Endpoint: the configured one (AWS_ENDPOINT_URL_STS and the rest of its family, see
// configured_endpoint_url) when given, else the regional endpoint https://sts.{region}.amazonaws.com
// (".amazonaws.com.cn" for cn-* regions).
// Failures are s3::Failure values: an STS error document becomes a service failure with its
// status, Code and Message; a 5xx or throttling answer is tried up to three times in all.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/s3/error.hpp"
#include "platform/s3/http.hpp"
#include "platform/s3/sigv4.hpp"

namespace ostrel::awsconfig {

struct StsSettings {
  std::string region = "us-east-1";
  std::optional<std::string> endpoint_url;
  std::shared_ptr<s3::HttpClient> http;  // required
  std::function<std::chrono::system_clock::time_point()> clock;
};

struct AssumeRoleParams {
  std::string role_arn;
  std::string role_session_name;
  std::optional<std::string> external_id;
  std::optional<std::uint32_t> duration_seconds;
};

struct WebIdentityParams {
  std::string role_arn;
  std::string role_session_name;
  std::string web_identity_token;  // wiped by the caller
  std::optional<std::uint32_t> duration_seconds;
};

struct AssumedRole {
  s3::Credentials credentials;
  std::optional<std::string> assumed_role_arn;
};

struct CallerIdentity {
  std::optional<std::string> arn;
  std::optional<std::string> account;
  std::optional<std::string> user_id;
};

class StsClient {
 public:
  explicit StsClient(StsSettings settings);

  const std::string& endpoint() const noexcept { return endpoint_; }
  const std::string& region() const noexcept { return settings_.region; }

  s3::S3Result<AssumedRole> assume_role(const s3::Credentials& caller, const AssumeRoleParams& p,
                                        std::stop_token stop) const;
  s3::S3Result<AssumedRole> assume_role_with_web_identity(const WebIdentityParams& p,
                                                          std::stop_token stop) const;
  s3::S3Result<CallerIdentity> get_caller_identity(const s3::Credentials& caller,
                                                   std::stop_token stop) const;

 private:
  s3::S3Result<s3::HttpResponse> call(std::string body, const s3::Credentials* caller,
                                      std::stop_token stop) const;

  StsSettings settings_;
  std::string endpoint_;
};

// https://sts.{region}.amazonaws.com (".amazonaws.com.cn" for cn-* regions).
std::string regional_sts_endpoint(const std::string& region);

// A failure of a credentials source that called STS, as a credentials error: a timeout gives
// provider_timed_out, everything else provider_error; the texts keep the STS code and message.
s3::CredentialsError sts_credentials_error(const s3::Failure& f, std::string text);

}  // namespace ostrel::awsconfig
