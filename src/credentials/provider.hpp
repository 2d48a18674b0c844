// The AWS configuration of one connection profile: a credentials provider chosen by the
// profile's authentication kind, and a region (always set in what this answers).
//
// Keys are read from the credential store only for the kinds that keep them there (static,
// temporary, assume-role with a static source), unless the caller passes override keys. Nothing
// is sent over the network here; problems of AWS CLI profiles, single sign-on or roles show when
// the provider is asked for credentials. Intermediate copies of keys are zero-filled.
#pragma once

#include <memory>
#include <optional>

#include "core/error.hpp"
#include "model/secret_material.hpp"
#include "credentials/store.hpp"
#include "platform/awsconfig/config.hpp"
#include "platform/awsconfig/environment.hpp"
#include "platform/awsconfig/profile_chain.hpp"
#include "model/profile_records.hpp"

namespace ostrel::credentials {

using model::Profile;
using model::SecretMaterial;

using core::Result;

using AwsConfig = awsconfig::AwsConfig;

inline constexpr std::string_view kFallbackRegion = "us-east-1";
inline constexpr std::string_view kDefaultRoleSessionName = "ostrel";
inline constexpr std::string_view kStaticProviderName = "ostrel";

// `environment`: the environment the resolver reads (none: the process environment).
Result<AwsConfig> load_profile_aws_config(CredentialStore& store, const Profile& profile,
                                          const SecretMaterial* keys,
                                          std::optional<awsconfig::Environment> environment = std::nullopt);

// The keys of a stored-key kind: a copy of `keys` when given (the store is not asked), else the
// stored ones; nothing stored is missing_credentials.
Result<SecretMaterial> load_static_keys(CredentialStore& store, const Profile& profile,
                                        const SecretMaterial* keys);

// A static credentials provider named "ostrel".
std::shared_ptr<awsconfig::Provider> make_static_credentials(const SecretMaterial& keys,
                                                             std::optional<SysTime> expiry);

}  // namespace ostrel::credentials
