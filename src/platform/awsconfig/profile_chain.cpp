/*
 * Turns an AWS CLI profile into credentials by following its roles, source profiles, single
 * sign-on settings, command or plain keys. resolve picks the kind of a profile and may call
 * assume_from_profile, which calls resolve again for source_profile; a Walk carries the inputs and
 * visited names through that recursion. The providers at the end wrap this and the other sources,
 * and default_chain_provider puts them in order. Error kinds steer that chain: not_loaded passes
 * to the next source, other kinds end the search.
 */
#include "platform/awsconfig/profile_chain.hpp"

#include <algorithm>
#include <charconv>

#include "platform/awsconfig/metadata.hpp"
#include "platform/awsconfig/process.hpp"
#include "platform/awsconfig/sso.hpp"
#include "platform/awsconfig/shared_config.hpp"
#include "platform/base/secret.hpp"

namespace ostrel::awsconfig {

namespace {

// State of one walk. The references point at the caller's arguments, so a Walk must not outlive
// the call that made it. root is the profile the walk began with and stays the same while source
// profiles are followed, so endpoint overrides are looked up under that name throughout.
struct Walk {
  const SharedConfig& config;
  const std::string& root;
  const std::string& sts_region;
  const ResolverContext& ctx;
  std::stop_token stop;
  std::vector<std::string> visited;
};

// Treats an empty value like a missing key. The result is a copy, which is why static_keys wipes
// the secrets it reads through here.
std::optional<std::string> val(const IniSection& p, std::string_view key) {
  auto it = p.find(key);
  if (it == p.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::string ticked(const std::string& name) { return "`" + name + "`"; }

StsSettings sts_settings(const Walk& w) {
  StsSettings s;
  s.region = w.sts_region.empty() ? "us-east-1" : w.sts_region;
  s.endpoint_url = configured_endpoint_url(w.ctx.env, w.config, w.root, "sts");
  s.http = w.ctx.http;
  s.clock = w.ctx.clock;
  return s;
}

// Has three outcomes: an empty optional when the key is missing or empty, the number, or an error.
// The whole value must parse: "3600s" stops at the s and is refused, as is 4294967296, which does
// not fit 32 bits.
std::expected<std::optional<std::uint32_t>, CredentialsError> duration_of(const IniSection& p,
                                                                          const std::string& name) {
  auto d = val(p, "duration_seconds");
  if (!d) return std::optional<std::uint32_t>{};
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(d->data(), d->data() + d->size(), v);
  if (ec != std::errc() || ptr != d->data() + d->size())
    return std::unexpected(invalid_configuration("duration_seconds of profile " + ticked(name) + " is not a number"));
  return std::optional<std::uint32_t>{v};
}

CredentialsResult static_keys(const IniSection& p, const std::string& name) {
  auto id = val(p, "aws_access_key_id");
  // No key id means the profile has nothing to offer, while an id without a secret is a
  // half-written profile and ends a chain.
  if (!id) return std::unexpected(not_loaded("profile " + ticked(name) + " has no credentials"));
  auto secret = val(p, "aws_secret_access_key");
  if (!secret)
    return std::unexpected(invalid_configuration("profile " + ticked(name) +
                                                 " has aws_access_key_id but no aws_secret_access_key"));
  Credentials c;
  c.access_key_id = *id;
  c.secret_access_key = SecretString(*secret);
  wipe_string(*secret);
  auto token = val(p, "aws_session_token");
  if (!token) token = val(p, "aws_security_token");
  if (token) {
    c.session_token = SecretString(*token);
    wipe_string(*token);
  }
  return c;
}

std::expected<std::string, CredentialsError> read_token_file(const std::string& path) {
  SharedFileText read;
  read_shared_file(path, read);
  if (read.outcome != SharedFileText::Outcome::read)
    return std::unexpected(provider_failure("the web identity token file cannot be read", {path}));
  // Trailing line ends and blanks are cut, as they would otherwise be sent as part of the token; a
  // file holding nothing else counts as empty.
  std::string token(read.text);
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) token.pop_back();
  if (token.empty()) return std::unexpected(provider_failure("the web identity token file is empty", {path}));
  return token;
}

// Reads the token file on each call, so a token replaced on disk is picked up the next time. No
// source credentials are needed, because the token itself proves the identity to STS.
CredentialsResult web_identity(const std::string& token_file, const std::string& role_arn,
                               std::optional<std::string> session, std::optional<std::uint32_t> duration,
                               const StsSettings& sts, const ResolverContext& ctx, std::stop_token stop) {
  auto token = read_token_file(token_file);
  if (!token) return std::unexpected(token.error());
  WebIdentityParams p;
  p.role_arn = role_arn;
  p.role_session_name = session ? *session : default_session_name(ctx);
  p.web_identity_token = std::move(*token);
  p.duration_seconds = duration;
  auto r = StsClient(sts).assume_role_with_web_identity(p, stop);
  // Wiped before the result is checked, so success and failure both pass here.
  wipe_string(p.web_identity_token);
  if (!r) return std::unexpected(sts_credentials_error(r.error(), "the role " + role_arn + " could not be assumed with a web identity"));
  return std::move(r->credentials);
}

CredentialsResult resolve(Walk& w, const std::string& name, bool named, bool as_source);

CredentialsResult named_source(Walk& w, const std::string& source, const std::string& name) {
  // The providers want a shared_ptr but the walk has only a reference, so this pointer's deleter
  // does nothing. That works because the providers are temporaries gone before this function
  // returns, while the context belongs to the caller.
  auto ctx = std::shared_ptr<const ResolverContext>(&w.ctx, [](const ResolverContext*) {});
  if (source == "Environment") return environment_provider(w.ctx.env)->provide(w.stop);
  if (source == "Ec2InstanceMetadata") return imds_provider(ctx)->provide(w.stop);
  if (source == "EcsContainer") return container_provider(ctx)->provide(w.stop);
  return std::unexpected(invalid_configuration("credential_source " + ticked(source) + " of profile " + ticked(name) +
                                               " is not one of Environment, Ec2InstanceMetadata, EcsContainer"));
}

// Finds the credentials that may assume the role, then asks STS for the role's own.
// web_identity_token_file is looked at first, then source_profile, then credential_source; the
// first one set decides.
CredentialsResult assume_from_profile(Walk& w, const IniSection& p, const std::string& name,
                                      const std::string& role_arn) {
  auto duration = duration_of(p, name);
  if (!duration) return std::unexpected(duration.error());
  const StsSettings sts = sts_settings(w);
  if (auto token_file = val(p, "web_identity_token_file"))
    return web_identity(*token_file, role_arn, val(p, "role_session_name"), *duration, sts, w.ctx, w.stop);

  CredentialsResult base = std::unexpected(CredentialsError{});
  if (auto src = val(p, "source_profile")) {
    if (*src == name) {
      // A profile naming itself means its own keys. This case must come before the loop check,
      // which would find the name already in visited.
      base = static_keys(p, name);
      if (!base && base.error().kind == CredentialsErrorKind::not_loaded)
        base = std::unexpected(invalid_configuration("profile " + ticked(name) +
                                                     " names itself as source_profile but has no keys"));
    } else if (std::find(w.visited.begin(), w.visited.end(), *src) != w.visited.end()) {
      // For a profile a whose source b names a again, the cause reads "a -> b -> a".
      std::string path;
      for (const auto& v : w.visited) path += v + " -> ";
      return std::unexpected(invalid_configuration("the source_profile chain loops", {path + *src}));
    } else {
      // The first true makes an undefined source a configuration error, even for default; the
      // second lets the source's plain keys win over its own role_arn.
      base = resolve(w, *src, true, true);
      if (!base)
        return std::unexpected(wrap(std::move(base.error()), "the source profile " + ticked(*src) + " of profile " +
                                                                 ticked(name) + " gave no credentials"));
    }
  } else if (auto cs = val(p, "credential_source")) {
    // This failure keeps its kind, so not_loaded from the chosen source still lets a chain go on.
    base = named_source(w, *cs, name);
  } else {
    return std::unexpected(invalid_configuration("profile " + ticked(name) +
                                                 " has role_arn but neither source_profile nor credential_source"));
  }
  if (!base) return base;
  AssumeRoleParams params;
  params.role_arn = role_arn;
  params.role_session_name = val(p, "role_session_name").value_or(default_session_name(w.ctx));
  params.external_id = val(p, "external_id");
  params.duration_seconds = *duration;
  auto r = StsClient(sts).assume_role(*base, params, w.stop);
  if (!r) return std::unexpected(sts_credentials_error(r.error(), "the role " + role_arn + " could not be assumed"));
  return std::move(r->credentials);
}

// Accepts two layouts: sso_session pointing at a shared section, or the start URL and region in
// the profile itself. With sso_session set, the profile's own URL and region are not read. Account
// and role come from the profile either way.
CredentialsResult sso(Walk& w, const IniSection& p, const std::string& name) {
  SsoSettings s;
  s.profile = name;
  if (auto session = val(p, "sso_session")) {
    const IniSection* sec = w.config.sso_session(*session);
    if (sec == nullptr)
      return std::unexpected(invalid_configuration("profile " + ticked(name) + " names the sso-session " +
                                                   ticked(*session) + ", which is not defined"));
    s.session_name = *session;
    auto url = val(*sec, "sso_start_url");
    auto region = val(*sec, "sso_region");
    if (!url || !region)
      return std::unexpected(invalid_configuration("sso-session " + ticked(*session) +
                                                   " needs sso_start_url and sso_region"));
    s.start_url = *url;
    s.sso_region = *region;
  } else {
    auto url = val(p, "sso_start_url");
    auto region = val(p, "sso_region");
    if (!url || !region)
      return std::unexpected(invalid_configuration("profile " + ticked(name) + " needs sso_start_url and sso_region"));
    s.start_url = *url;
    s.sso_region = *region;
  }
  auto account = val(p, "sso_account_id");
  auto role = val(p, "sso_role_name");
  if (!account || !role)
    return std::unexpected(invalid_configuration("profile " + ticked(name) + " needs sso_account_id and sso_role_name"));
  s.account_id = *account;
  s.role_name = *role;
  s.endpoint_url = configured_endpoint_url(w.ctx.env, w.config, w.root, "sso");
  s.cache_dir = w.ctx.env.home() / ".aws" / "sso" / "cache";
  return fetch_sso_credentials(s, w.ctx, w.stop);
}

// Decides what kind of profile this is and gets its credentials. named means a missing profile is
// an error, as_source that the result will be used to assume another profile's role.
CredentialsResult resolve(Walk& w, const std::string& name, bool named, bool as_source) {
  const IniSection* p = w.config.profile(name);
  if (p == nullptr) {
    // Only the implicit default profile may be absent without ending a chain.
    if (!named && name == "default")
      return std::unexpected(not_loaded("the profile `default` is not defined"));
    return std::unexpected(invalid_configuration("the profile " + ticked(name) +
                                                 " is not defined in the AWS CLI configuration files"));
  }
  // Entered before going deeper, so assume_from_profile sees this name when a later profile points
  // back to it. Nothing is removed, since a profile leads to at most one source.
  w.visited.push_back(name);
  const bool has_keys = val(*p, "aws_access_key_id").has_value();
  // Say A has role_arn and source_profile B, and B has both role_arn and keys: B's keys are used
  // to assume A's role, and B's own role is skipped. Asked for directly, B would assume its role.
  if (auto role_arn = val(*p, "role_arn"); role_arn && !(as_source && has_keys))
    return assume_from_profile(w, *p, name, *role_arn);
  if (val(*p, "sso_session") || val(*p, "sso_start_url")) return sso(w, *p, name);
  // The AWS CLI's order: keys of the credentials file, then the process, then keys of the config file.
  if (w.config.keys_in_credentials_file(name)) return static_keys(*p, name);
  if (auto process = val(*p, "credential_process")) return run_credential_process(*process, w.ctx, w.stop);
  auto keys = static_keys(*p, name);
  // A source without credentials leaves the role unusable, so not_loaded turns into a
  // configuration error and a chain stops here.
  if (!keys && as_source && keys.error().kind == CredentialsErrorKind::not_loaded)
    return std::unexpected(invalid_configuration(keys.error().text));
  return keys;
}

class ProfileProvider final : public Provider {
 public:
  ProfileProvider(std::string profile, bool named, std::string region, std::shared_ptr<const ResolverContext> ctx)
      : profile_(std::move(profile)), named_(named), region_(std::move(region)), ctx_(std::move(ctx)) {}
  std::string name() const override { return "Profile"; }
  CredentialsResult provide(std::stop_token stop) override {
    // The files are read again on each call, so edits take effect without a new provider.
    SharedConfig config = SharedConfig::load(ctx_->env);
    if (config.too_large()) return std::unexpected(invalid_configuration(*config.too_large()));
    return resolve_profile_credentials(config, profile_, named_, region_, *ctx_, stop);
  }

 private:
  std::string profile_;
  bool named_;
  std::string region_;
  std::shared_ptr<const ResolverContext> ctx_;
};

class AssumeRoleProvider final : public Provider {
 public:
  AssumeRoleProvider(std::shared_ptr<s3::CredentialsProvider> source, AssumeRoleParams params, StsSettings sts)
      : source_(std::move(source)), params_(std::move(params)), sts_(std::move(sts)) {}
  std::string name() const override { return "AssumeRoleProvider"; }
  CredentialsResult provide(std::stop_token stop) override {
    // The source is asked again on each call; nothing is cached at this level.
    auto base = source_->provide(stop);
    if (!base) return std::unexpected(wrap(std::move(base.error()), "the source credentials of the role could not be loaded"));
    auto r = StsClient(sts_).assume_role(*base, params_, stop);
    if (!r) return std::unexpected(sts_credentials_error(r.error(), "the role " + params_.role_arn + " could not be assumed"));
    return std::move(r->credentials);
  }

 private:
  std::shared_ptr<s3::CredentialsProvider> source_;
  AssumeRoleParams params_;
  StsSettings sts_;
};

}  // namespace

std::string default_session_name(const ResolverContext& ctx) {
  // With the clock at 1700000000 seconds after the epoch the name is ostrel-session-1700000000;
  // two calls within one second give the same name.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(ctx.now().time_since_epoch()).count();
  return "ostrel-session-" + std::to_string(secs);
}

CredentialsResult resolve_profile_credentials(const SharedConfig& config, const std::string& profile,
                                              bool named, const std::string& sts_region,
                                              const ResolverContext& ctx, std::stop_token stop) {
  Walk w{config, profile, sts_region, ctx, stop, {}};
  return resolve(w, profile, named, false);
}

std::shared_ptr<Provider> profile_provider(std::string profile, bool named, std::string sts_region,
                                           std::shared_ptr<const ResolverContext> ctx) {
  return std::make_shared<ProfileProvider>(std::move(profile), named, std::move(sts_region), std::move(ctx));
}

std::shared_ptr<Provider> web_identity_env_provider(std::string sts_region,
                                                    std::shared_ptr<const ResolverContext> ctx) {
  // Captures copies because the function runs after this call has returned. The variables are
  // checked first on each run, and the configuration files are loaded only when both are set, to
  // find the STS endpoint.
  return function_provider("WebIdentityToken", [sts_region, ctx](std::stop_token stop) -> CredentialsResult {
    auto file = ctx->env.non_empty("AWS_WEB_IDENTITY_TOKEN_FILE");
    auto role = ctx->env.non_empty("AWS_ROLE_ARN");
    if (!file || !role)
      return std::unexpected(not_loaded("AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN are not both set"));
    SharedConfig config = SharedConfig::load(ctx->env);
    StsSettings sts;
    sts.region = sts_region.empty() ? "us-east-1" : sts_region;
    sts.endpoint_url = configured_endpoint_url(ctx->env, config, selected_profile(ctx->env, std::nullopt), "sts");
    sts.http = ctx->http;
    sts.clock = ctx->clock;
    return web_identity(*file, *role, ctx->env.non_empty("AWS_ROLE_SESSION_NAME"), std::nullopt, sts, *ctx, stop);
  });
}

std::shared_ptr<Provider> assume_role_provider(std::shared_ptr<s3::CredentialsProvider> source,
                                               AssumeRoleParams params, StsSettings sts) {
  return std::make_shared<AssumeRoleProvider>(std::move(source), std::move(params), std::move(sts));
}

std::shared_ptr<Provider> default_chain_provider(std::optional<std::string> named_profile,
                                                 std::string sts_region,
                                                 std::shared_ptr<const ResolverContext> ctx) {
  std::vector<std::shared_ptr<Provider>> chain;
  if (named_profile) {
    // A profile asked for by name replaces the environment and web identity steps, so keys in the
    // environment cannot take its place.
    chain.push_back(profile_provider(*named_profile, true, sts_region, ctx));
  } else {
    chain.push_back(environment_provider(ctx->env));
    const std::string selected = selected_profile(ctx->env, std::nullopt);
    // A selected profile other than default must exist; a missing default one passes on to the
    // next source.
    chain.push_back(profile_provider(selected, selected != "default", sts_region, ctx));
    chain.push_back(web_identity_env_provider(sts_region, ctx));
  }
  chain.push_back(container_provider(ctx));
  chain.push_back(imds_provider(ctx));
  return chain_provider("DefaultChain", std::move(chain));
}

}  // namespace ostrel::awsconfig
