// Discovery of the AWS CLI profiles in the user's configuration and credentials files (read
// only). The INI reader is the resolver's own (platform/awsconfig/ini.hpp), so discovery and
// credential resolution read the files the same way.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/awsconfig/environment.hpp"
#include "platform/awsconfig/ini.hpp"

namespace ostrel::profiles {

using core::Result;

using awsconfig::clean_ini_value;
using awsconfig::IniDocument;
using awsconfig::IniSection;
using awsconfig::parse_cli_ini;

enum class CliProfileKind { StaticKeys, Sso, AssumeRole, CredentialProcess, WebIdentity, Login, ConfigOnly };
// "static-keys", "sso", "assume-role", "credential-process", "web-identity", "login", "config-only"
std::string_view to_string(CliProfileKind k) noexcept;

struct CliProfileInfo {
  std::string name;
  CliProfileKind kind = CliProfileKind::ConfigOnly;
  std::optional<std::string> region;
  std::optional<std::string> endpoint_url;
  std::optional<std::string> role_arn;
  std::optional<std::string> source_profile;
  std::optional<std::string> sso_session;
  bool in_config = false;
  bool in_credentials = false;
  // Why the import would refuse this profile under its generated connection name; none when it
  // can be imported.
  std::optional<std::string> import_problem;
  bool operator==(const CliProfileInfo&) const = default;
};

struct CliDiscovery {
  std::string config_path;
  std::string credentials_path;
  bool config_found = false;
  bool credentials_found = false;
  std::vector<CliProfileInfo> profiles;  // ascending by the bytes of the name; never an empty name
};

// Merges one section into an entry (see the rules in aws_cli.cpp).
void classify_cli_profile(CliProfileInfo& entry, const IniSection& section);

// Reads both files named by the environment (AWS_CONFIG_FILE, AWS_SHARED_CREDENTIALS_FILE, else
// the defaults below the home folder). A missing file is absent; any other read failure is the
// file-system error. Blocking. The buffers that held the credentials file are wiped. A section
// whose profile name is empty after trimming names no profile and is left out; a profile the
// import would refuse is listed with its import_problem.
Result<CliDiscovery> discover_cli_files(const awsconfig::Environment& env);
Result<CliDiscovery> discover_cli_files();

}  // namespace ostrel::profiles

namespace ostrel {

template <>
struct JsonCodec<profiles::CliProfileInfo> {
  static Json write(const profiles::CliProfileInfo& v);
};
template <>
struct JsonCodec<profiles::CliDiscovery> {
  static Json write(const profiles::CliDiscovery& v);
};
template <>
struct JsonShape<profiles::CliProfileInfo> {
  static Json shape();
};
template <>
struct JsonShape<profiles::CliDiscovery> {
  static Json shape();
};

}  // namespace ostrel
