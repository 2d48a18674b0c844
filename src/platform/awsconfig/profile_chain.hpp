// Credentials described by the shared configuration, and the STS based providers.
//
// A profile is resolved on every call (the files are read again, so a refreshed token or a
// rotated key is seen), in this order:
//   role_arn with web_identity_token_file   AssumeRoleWithWebIdentity
//   role_arn with source_profile            the source profile's credentials, then AssumeRole
//                                           (chains of any depth; a loop is an invalid
//                                           configuration; a profile naming itself uses its
//                                           own keys; a source profile with its own keys uses
//                                           them and does not assume its role_arn)
//   role_arn with credential_source         Environment, Ec2InstanceMetadata or EcsContainer,
//                                           then AssumeRole
//   sso_session or sso_start_url            single sign-on
//   credential_process                      the configured command
//   aws_access_key_id                       static keys (aws_session_token optional)
// role_session_name, external_id and duration_seconds of the profile are sent with AssumeRole.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/awsconfig/credentials.hpp"
#include "platform/awsconfig/shared_config.hpp"
#include "platform/awsconfig/sts.hpp"

namespace ostrel::awsconfig {

// Credentials of `profile`. `named` says the user named the profile: a missing profile is then
// an invalid configuration; otherwise a missing "default" profile is not loaded.
// `sts_region` is the region of the STS calls.
CredentialsResult resolve_profile_credentials(const SharedConfig& config, const std::string& profile,
                                              bool named, const std::string& sts_region,
                                              const ResolverContext& ctx, std::stop_token stop);

std::shared_ptr<Provider> profile_provider(std::string profile, bool named, std::string sts_region,
                                           std::shared_ptr<const ResolverContext> ctx);

// AWS_WEB_IDENTITY_TOKEN_FILE with AWS_ROLE_ARN (and AWS_ROLE_SESSION_NAME); not loaded when
// either is missing.
std::shared_ptr<Provider> web_identity_env_provider(std::string sts_region,
                                                    std::shared_ptr<const ResolverContext> ctx);

// AssumeRole with the credentials of `source`, through `sts`.
std::shared_ptr<Provider> assume_role_provider(std::shared_ptr<s3::CredentialsProvider> source,
                                               AssumeRoleParams params, StsSettings sts);

// The default chain: environment, the selected profile, web identity from the environment,
// container credentials, instance metadata. With a named profile: that profile (no environment
// keys, as the AWS CLI does with --profile), container credentials, instance metadata.
std::shared_ptr<Provider> default_chain_provider(std::optional<std::string> named_profile,
                                                 std::string sts_region,
                                                 std::shared_ptr<const ResolverContext> ctx);

// "ostrel-session-{unix seconds}": the session name of AssumeRole calls that name none.
std::string default_session_name(const ResolverContext& ctx);

}  // namespace ostrel::awsconfig
