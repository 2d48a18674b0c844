/*
 * Turns a connection profile into an AWS configuration by filling one set of load options and
 * handing it to the awsconfig loader. The profile's authentication kind picks what is filled in: a
 * ready credentials provider, the name of a CLI profile, or nothing, which leaves the choice to
 * the loader. An assumed role runs the loader twice, first for the source credentials that sign
 * the role request and then for the configuration that is answered. A failure while choosing ends
 * the call before the final load, and the region is filled in last.
 */
#include "credentials/provider.hpp"

#include <variant>

namespace ostrel::credentials {

using model::AssumeRoleSource;
using model::AuthConfig;
using model::Profile;
using model::SecretMaterial;

using core::ErrorCode;
using core::fail;
using core::new_app_error;
using core::Result;
using core::Status;

namespace {

constexpr std::string_view kNoKeys =
    "No access keys are stored for this connection. Edit the connection and enter them.";

// Joins the lambdas into one visitor whose call operators overload each other. std::visit needs a
// match for each alternative, so a new authentication kind without a lambda here fails to compile,
// unless its type converts to one already handled.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Shared by the final load and a role's source load, so both start from the same region and
// environment. Credentials and profile name stay unset until a branch sets them.
awsconfig::LoadOptions base_options(const Profile& profile,
                                    const std::optional<awsconfig::Environment>& env) {
  awsconfig::LoadOptions o;
  o.region = profile.region;
  o.environment = env;
  return o;
}

AwsConfig finish(AwsConfig cfg) {
  // Fills only a gap: a region the loader settled on is kept, and us-east-1 is used when it found
  // none.
  if (!cfg.region) cfg.region = std::string(kFallbackRegion);
  return cfg;
}

}  // namespace

Result<SecretMaterial> load_static_keys(CredentialStore& store, const Profile& profile,
                                        const SecretMaterial* keys) {
  if (keys != nullptr) return keys->clone();
  // A store that fails, for instance a locked one, returns its own error through TRY. Only a read
  // that succeeds and finds nothing becomes MissingCredentials.
  auto stored = TRY(store.read(profile.id.to_string()));
  if (!stored) return fail(new_app_error(ErrorCode::MissingCredentials, kNoKeys));
  return std::move(*stored);
}

std::shared_ptr<awsconfig::Provider> make_static_credentials(const SecretMaterial& keys,
                                                             std::optional<SysTime> expiry) {
  s3::Credentials c;
  c.access_key_id = std::string(keys.access_key_id.view());
  c.secret_access_key = keys.secret_access_key;
  if (keys.session_token) c.session_token = *keys.session_token;
  // The cast is explicit because the two clocks' time points may differ in resolution. Without an
  // expiry the field is left as it was constructed.
  if (expiry) c.expiration = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*expiry);
  return awsconfig::static_provider(std::move(c), std::string(kStaticProviderName));
}

Result<AwsConfig> load_profile_aws_config(CredentialStore& store, const Profile& profile,
                                          const SecretMaterial* keys,
                                          std::optional<awsconfig::Environment> env) {
  awsconfig::LoadOptions opts = base_options(profile, env);
  const Status chosen = std::visit(
      Overload{
          [&](const AuthConfig::Static&) -> Status {
            auto k = TRY(load_static_keys(store, profile, keys));
            opts.credentials = make_static_credentials(k, std::nullopt);
            return {};
          },
          [&](const AuthConfig::Temporary& t) -> Status {
            // Checked before the store is read, so expired credentials never cause a keyring
            // access. The bound is inclusive: an expiry equal to the current time already counts
            // as expired, while a profile without one passes.
            if (t.expires_at && *t.expires_at <= now_utc())
              return fail(new_app_error(ErrorCode::ExpiredCredentials,
                                        "The temporary credentials for this connection have expired. "
                                        "Edit the connection and paste new ones."));
            auto k = TRY(load_static_keys(store, profile, keys));
            if (!k.session_token)
              return fail(new_app_error(ErrorCode::MissingCredentials,
                                        "Temporary credentials require a session token."));
            opts.credentials = make_static_credentials(k, t.expires_at);
            return {};
          },
          [&](const AuthConfig::AwsCliProfile& p) -> Status {
            opts.profile_name = p.profile_name;
            return {};
          },
          [&](const AuthConfig::Sso& p) -> Status {
            opts.profile_name = p.profile_name;
            return {};
          },
          [&](const AuthConfig::Environment&) -> Status {
            // The provider needs an actual environment, so the process's own is taken when the
            // caller gave none.
            awsconfig::Environment e = env ? *env : awsconfig::Environment::process();
            opts.credentials = awsconfig::environment_provider(std::move(e));
            return {};
          },
          [&](const AuthConfig::DefaultChain&) -> Status { return {}; },
          [&](const AuthConfig::AssumeRole& role) -> Status {
            // The source configuration, loaded by a second loader.
            awsconfig::LoadOptions src = base_options(profile, env);
            if (std::holds_alternative<AssumeRoleSource::Static>(role.source.kind)) {
              auto k = TRY(load_static_keys(store, profile, keys));
              src.credentials = make_static_credentials(k, std::nullopt);
            } else if (std::holds_alternative<AssumeRoleSource::Environment>(role.source.kind)) {
              awsconfig::Environment e = env ? *env : awsconfig::Environment::process();
              src.credentials = awsconfig::environment_provider(std::move(e));
            } else if (const auto* cli = std::get_if<AssumeRoleSource::AwsCliProfile>(&role.source.kind)) {
              // Any other source kind sets nothing in src, which leaves its credentials to the
              // loader.
              src.profile_name = cli->profile_name;
            }
            AwsConfig source = awsconfig::load_config(std::move(src));
            awsconfig::StsSettings sts = awsconfig::sts_settings(source);
            // The role request goes to the source configuration's region, which may come from the
            // loader when the profile names none.
            sts.region = source.region.value_or(std::string(kFallbackRegion));
            awsconfig::AssumeRoleParams params;
            params.role_arn = role.role_arn;
            params.role_session_name = role.session_name.value_or(std::string(kDefaultRoleSessionName));
            params.external_id = role.external_id;
            params.duration_seconds = role.duration_seconds;
            opts.credentials = awsconfig::caching_provider(
                awsconfig::assume_role_provider(source.credentials, std::move(params), std::move(sts)));
            return {};
          },
      },
      profile.auth.kind);
  // After a failed branch opts holds no credentials, the same state DefaultChain leaves. Going on
  // would load the profile as if it used the default chain and hide the error.
  if (!chosen) return fail(chosen.error());
  return finish(awsconfig::load_config(std::move(opts)));
}

}  // namespace ostrel::credentials
