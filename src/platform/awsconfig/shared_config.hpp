// The shared configuration as the resolver sees it: the AWS CLI configuration file and the shared
// credentials file, read with parse_cli_ini and merged per profile.
//
// Profiles: in the configuration file the section "default" and every "profile NAME" section (the
// name trimmed; [default] first, then [profile default] over it); in the credentials file every
// section. A key of the credentials file replaces the same key of the configuration file.
// "sso-session NAME" and "services NAME" sections of the configuration file are kept apart.
// Files that are missing, cannot be read or are not regular files count as empty; a file larger
// than kMaxSharedFileBytes counts as empty too and is named by too_large(). Every value is wiped
// on destruction.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/awsconfig/environment.hpp"
#include "platform/awsconfig/ini.hpp"
#include "platform/base/regular_file.hpp"

namespace ostrel::awsconfig {

// The largest configuration or credentials file read. Real files, even with thousands of
// generated profiles, stay far below it; a larger one would take seconds and hundreds of
// megabytes to parse.
inline constexpr std::size_t kMaxSharedFileBytes = 4 * 1024 * 1024;
// The refusals of such a file, as the user reads them.
inline constexpr std::string_view kConfigFileTooLarge = "The file is too large to be an AWS CLI configuration file.";
inline constexpr std::string_view kCredentialsFileTooLarge = "The file is too large to be an AWS CLI credentials file.";

// One AWS CLI file as read by read_shared_file (the credentials file holds secret keys: the text
// is zeroed on release).
using SharedFileText = RegularFileText;

// The one reader of the AWS CLI files: read_regular_file bounded by kMaxSharedFileBytes.
inline void read_shared_file(const std::filesystem::path& path, SharedFileText& out) {
  read_regular_file(path, kMaxSharedFileBytes, out);
}

// What a section header of the configuration file names: "default" and "profile NAME" a
// profile, "sso-session NAME" and "services NAME" their own kinds (each NAME trimmed); anything
// else nothing the program reads. The credentials file's sections are profiles by their
// trimmed header alone.
struct ConfigSection {
  enum class Kind { profile, sso_session, services, other };
  Kind kind = Kind::other;
  std::string name;
};
ConfigSection config_section(std::string_view header);

class SharedConfig {
 public:
  SharedConfig() = default;
  ~SharedConfig();
  SharedConfig(const SharedConfig&) = default;
  SharedConfig& operator=(const SharedConfig&) = default;
  SharedConfig(SharedConfig&&) = default;
  SharedConfig& operator=(SharedConfig&&) = default;

  // Reads both files named by the environment.
  static SharedConfig load(const Environment& env);
  // From file texts (tests).
  static SharedConfig from_texts(std::string_view config_text, std::string_view credentials_text);

  const IniSection* profile(std::string_view name) const;
  const IniSection* sso_session(std::string_view name) const;
  const IniSection* services(std::string_view name) const;

  // One value of a profile, when the key is present and its value is not empty.
  std::optional<std::string> value(std::string_view profile, std::string_view key) const;

  const IniDocument& profiles() const noexcept { return profiles_; }

  // The refusal of a file that was over kMaxSharedFileBytes (and read as empty), if any.
  const std::optional<std::string>& too_large() const noexcept { return too_large_; }

  // True when the profile's aws_access_key_id comes from the shared credentials file (the AWS CLI
  // reads those keys before a credential_process, and keys of the configuration file after it).
  bool keys_in_credentials_file(std::string_view profile) const;

 private:
  IniDocument profiles_;
  std::set<std::string, std::less<>> credentials_file_keys_;
  IniDocument sso_sessions_;
  IniDocument services_;
  std::optional<std::string> too_large_;
};

// The profile the environment selects when none is named: AWS_PROFILE (when not empty), else
// "default".
std::string selected_profile(const Environment& env, const std::optional<std::string>& named);

// Region chain: AWS_REGION, AWS_DEFAULT_REGION, the selected profile's region.
std::optional<std::string> resolve_region(const Environment& env, const SharedConfig& config,
                                          const std::string& profile);

// Endpoint URL of a service ("s3", "sts", "sso") the way the AWS SDKs look it up:
// AWS_ENDPOINT_URL_<SERVICE>, AWS_ENDPOINT_URL, the profile's "<service>.endpoint_url" in its
// services section, the profile's "endpoint_url"; none when AWS_IGNORE_CONFIGURED_ENDPOINT_URLS
// (or the profile's ignore_configured_endpoint_urls) is true.
std::optional<std::string> configured_endpoint_url(const Environment& env, const SharedConfig& config,
                                                   const std::string& profile,
                                                   std::string_view service);

}  // namespace ostrel::awsconfig
