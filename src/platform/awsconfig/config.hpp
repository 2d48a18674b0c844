// The AWS configuration of one connection: a credentials provider, a region, and the settings of
// the shared configuration that the S3 and STS clients read.
//
// load_config is the configuration loader: given at most one of a credentials provider or a
// named profile, and a region when the caller has one. It reads the files once for the region
// and the endpoint settings and never fails: problems of the named profile show when the
// provider is asked for credentials. Providers other than static ones are wrapped in a cache
// that keeps credentials until five minutes before they expire.
//
// Region: the given one, else AWS_REGION, AWS_DEFAULT_REGION, the selected profile's region
// (selected = named, else AWS_PROFILE, else "default"); none when nothing names one.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/awsconfig/credentials.hpp"
#include "platform/awsconfig/environment.hpp"
#include "platform/awsconfig/sts.hpp"
#include "platform/s3/client.hpp"

namespace ostrel::awsconfig {

struct AwsConfig {
  std::shared_ptr<Provider> credentials;  // null only when the caller built it so
  std::optional<std::string> region;
  std::string profile;                    // the selected profile of the shared configuration
  std::shared_ptr<ResolverContext> context;

  // From the environment and the selected profile (see configured_endpoint_url).
  std::optional<std::string> s3_endpoint_url;
  std::optional<std::string> sts_endpoint_url;
  // The profile's s3.addressing_style: "path", "virtual" or "auto".
  std::optional<std::string> s3_addressing_style;
  // AWS_CA_BUNDLE, else the profile's ca_bundle.
  std::optional<std::string> ca_bundle;

  std::string provider_name() const { return credentials ? credentials->name() : std::string(); }
};

struct LoadOptions {
  std::optional<std::string> profile_name;
  std::shared_ptr<Provider> credentials;
  std::optional<std::string> region;
  // The environment to read; none: the process environment.
  std::optional<Environment> environment;
  std::function<Clock::time_point()> clock;
};

AwsConfig load_config(LoadOptions options);

// The STS client of a configuration: its region (else "us-east-1"), its STS endpoint and transport.
StsSettings sts_settings(const AwsConfig& config);

// GetCallerIdentity with the configuration's credentials; a credentials failure is a
// construction failure carrying the credentials error (as the S3 client reports one).
s3::S3Result<CallerIdentity> get_caller_identity(const AwsConfig& config, std::stop_token stop);

// S3 client settings derived from the configuration: region (else "us-east-1"), the shared
// configuration's S3 endpoint, path-style addressing when its addressing_style is "path", the
// credentials provider and the CA bundle. The caller applies its own settings on top.
s3::ClientConfig s3_client_config(const AwsConfig& config);

}  // namespace ostrel::awsconfig
