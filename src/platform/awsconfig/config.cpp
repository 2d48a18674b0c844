/*
 * Loads the AWS settings of a connection and derives the STS and S3 client settings from them.
 * load_config picks the profile, reads region, endpoints and CA bundle, and then builds the shared
 * context and the credentials provider. The other functions read the finished AwsConfig;
 * get_caller_identity asks its provider for credentials before it calls STS.
 */
#include "platform/awsconfig/config.hpp"

#include "platform/awsconfig/profile_chain.hpp"
#include "platform/awsconfig/shared_config.hpp"

namespace ostrel::awsconfig {

AwsConfig load_config(LoadOptions options) {
  Environment env = options.environment ? std::move(*options.environment) : Environment::process();
  AwsConfig out;
  out.profile = selected_profile(env, options.profile_name);
  {
    SharedConfig shared = SharedConfig::load(env);
    out.region = options.region ? options.region : resolve_region(env, shared, out.profile);
    out.s3_endpoint_url = configured_endpoint_url(env, shared, out.profile, "s3");
    out.sts_endpoint_url = configured_endpoint_url(env, shared, out.profile, "sts");
    out.s3_addressing_style = shared.value(out.profile, "s3.addressing_style");
    if (auto ca = env.non_empty("AWS_CA_BUNDLE")) out.ca_bundle = *ca;
    else out.ca_bundle = shared.value(out.profile, "ca_bundle");
  }
  // env is moved away here, so the reads from it have to come before. The clock is set before the
  // chain is built with this context.
  out.context = make_context(std::move(env), out.ca_bundle);
  out.context->clock = options.clock;
  const std::string sts_region = out.region.value_or("us-east-1");
  // A provider from the caller is used as given, without a cache around it.
  if (options.credentials) {
    out.credentials = std::move(options.credentials);
  } else {
    out.credentials = caching_provider(default_chain_provider(options.profile_name, sts_region, out.context),
                                       options.clock);
  }
  return out;
}

StsSettings sts_settings(const AwsConfig& config) {
  StsSettings s;
  s.region = config.region.value_or("us-east-1");
  s.endpoint_url = config.sts_endpoint_url;
  s.http = config.context ? config.context->http : nullptr;
  // Without a client in the context, a temporary context is built for its HTTP client, which the
  // shared pointer keeps alive.
  if (!s.http) s.http = make_context(Environment::process(), config.ca_bundle)->http;
  if (config.context) s.clock = config.context->clock;
  return s;
}

s3::S3Result<CallerIdentity> get_caller_identity(const AwsConfig& config, std::stop_token stop) {
  if (!config.credentials) {
    return std::unexpected(s3::credentials_failure(not_loaded("no credentials provider is configured")));
  }
  auto creds = config.credentials->provide(stop);
  if (!creds) return std::unexpected(s3::credentials_failure(creds.error()));
  return StsClient(sts_settings(config)).get_caller_identity(*creds, stop);
}

s3::ClientConfig s3_client_config(const AwsConfig& config) {
  s3::ClientConfig c;
  c.region = config.region.value_or("us-east-1");
  c.endpoint_url = config.s3_endpoint_url;
  c.force_path_style = config.s3_addressing_style && *config.s3_addressing_style == "path";
  c.credentials = config.credentials;
  c.transport.ca_bundle = config.ca_bundle;
  // An empty clock must not replace what ClientConfig starts with.
  if (config.context && config.context->clock) c.clock = config.context->clock;
  return c;
}

}  // namespace ostrel::awsconfig
