// Single sign-on: role credentials from the portal with the AWS CLI's cached access token.
//
// Settings come from an "sso-session NAME" section (sso_start_url, sso_region) named by the
// profile's sso_session, or from the legacy profile keys sso_start_url and sso_region; the
// profile names sso_account_id and sso_role_name. The token is read from
// ~/.aws/sso/cache/{SHA-1 hex of the session name, or of the start URL for the legacy form}.json
// (accessToken, expiresAt). This program never signs in or refreshes a token itself: a missing,
// unreadable or expired token is a provider error that tells the user to sign in with the AWS CLI.
// The portal is https://portal.sso.{region}.amazonaws.com unless an endpoint is configured
// (AWS_ENDPOINT_URL_SSO and its family).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/awsconfig/credentials.hpp"

namespace ostrel::awsconfig {

struct SsoSettings {
  std::string profile;                    // for the texts ("aws sso login --profile NAME")
  std::optional<std::string> session_name;  // sso-session form
  std::string start_url;
  std::string sso_region;
  std::string account_id;
  std::string role_name;
  std::optional<std::string> endpoint_url;
  std::filesystem::path cache_dir;        // ~/.aws/sso/cache
};

std::string sha1_hex(std::string_view data);
// The token cache file of the settings.
std::filesystem::path sso_token_file(const SsoSettings& s);

CredentialsResult fetch_sso_credentials(const SsoSettings& s, const ResolverContext& ctx, std::stop_token stop);

}  // namespace ostrel::awsconfig
