#include "profiles/aws_cli.hpp"
#include "platform/base/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "platform/awsconfig/shared_config.hpp"
#include "platform/base/secret.hpp"

namespace ostrel::profiles {

using core::ErrorCode;
using core::fail;
using core::file_system_error;
using core::new_app_error;
using core::Result;

namespace {

std::string display_path(const std::filesystem::path& p) {
  // Bytes that are not UTF-8 become replacement characters.
  return utf8_lossy(p.string());
}



// The file's text; none when it does not exist; invalid_format `too_large` past
// kMaxSharedFileBytes (before it is read, or as soon as a growing file passes it); the
// file-system error for anything else. The buffer grows only through wiped copies (the
// credentials file holds secret keys).
Result<std::optional<std::string>> read_file(const std::filesystem::path& path, std::string_view too_large) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return std::optional<std::string>{};
    return fail(core::os_error(err));
  }
  const auto refuse = [&] {
    ::close(fd);
    return fail(new_app_error(ErrorCode::InvalidFormat, std::string(too_large)));
  };
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(awsconfig::kMaxSharedFileBytes)) return refuse();
  std::string text;
  char buf[8192];
  for (;;) {
    if (text.size() > awsconfig::kMaxSharedFileBytes) {
      wipe_string(text);
      secure_zero(buf, sizeof buf);
      return refuse();
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      secure_zero(buf, sizeof buf);
      wipe_string(text);
      return fail(core::os_error(err));
    }
    if (n == 0) break;
    if (text.capacity() < text.size() + static_cast<std::size_t>(n)) {
      std::string bigger;
      bigger.reserve((text.size() + static_cast<std::size_t>(n)) * 2 + 4096);
      bigger.append(text);
      wipe_string(text);
      text.swap(bigger);
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  secure_zero(buf, sizeof buf);
  if (!utf8_valid(text)) {
    wipe_string(text);
    return fail(file_system_error(std::make_error_code(std::errc::illegal_byte_sequence),
                                  "stream did not contain valid UTF-8"));
  }
  return std::optional<std::string>(std::move(text));
}

bool has(const IniSection& s, std::string_view key) { return s.find(key) != s.end(); }

std::optional<std::string> non_empty(const IniSection& s, std::string_view key) {
  auto it = s.find(key);
  if (it == s.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

CliProfileInfo& entry_for(std::map<std::string, CliProfileInfo>& m, const std::string& name) {
  auto it = m.find(name);
  if (it == m.end()) {
    CliProfileInfo e;
    e.name = name;
    it = m.emplace(name, std::move(e)).first;
  }
  return it->second;
}

}  // namespace

std::string_view to_string(CliProfileKind k) noexcept {
  switch (k) {
    case CliProfileKind::StaticKeys: return "static-keys";
    case CliProfileKind::Sso: return "sso";
    case CliProfileKind::AssumeRole: return "assume-role";
    case CliProfileKind::CredentialProcess: return "credential-process";
    case CliProfileKind::WebIdentity: return "web-identity";
    case CliProfileKind::Login: return "login";
    case CliProfileKind::ConfigOnly: return "config-only";
  }
  return "config-only";
}

void classify_cli_profile(CliProfileInfo& e, const IniSection& s) {
  if (!e.region) e.region = non_empty(s, "region");
  if (!e.endpoint_url) {
    e.endpoint_url = non_empty(s, "s3.endpoint_url");
    if (!e.endpoint_url) e.endpoint_url = non_empty(s, "endpoint_url");
  }
  if (auto v = non_empty(s, "role_arn")) e.role_arn = v;
  if (auto v = non_empty(s, "source_profile")) e.source_profile = v;
  if (auto v = non_empty(s, "sso_session")) e.sso_session = v;

  if (e.role_arn && (has(s, "source_profile") || has(s, "credential_source") || e.source_profile))
    e.kind = CliProfileKind::AssumeRole;
  else if (has(s, "web_identity_token_file"))
    e.kind = CliProfileKind::WebIdentity;
  else if (has(s, "sso_session") || has(s, "sso_start_url") || e.sso_session)
    e.kind = CliProfileKind::Sso;
  else if (has(s, "credential_process"))
    e.kind = CliProfileKind::CredentialProcess;
  else if (has(s, "login_session"))
    e.kind = CliProfileKind::Login;
  else if (has(s, "aws_access_key_id")) {
    if (e.kind != CliProfileKind::AssumeRole) e.kind = CliProfileKind::StaticKeys;
  }
}

Result<CliDiscovery> discover_cli_files(const awsconfig::Environment& env) {
  const std::filesystem::path config_path = env.config_file();
  const std::filesystem::path creds_path = env.credentials_file();
  CliDiscovery out;
  out.config_path = display_path(config_path);
  out.credentials_path = display_path(creds_path);

  auto config_text = TRY(read_file(config_path, awsconfig::kConfigFileTooLarge));
  auto creds_text = read_file(creds_path, awsconfig::kCredentialsFileTooLarge);
  if (!creds_text) {
    if (config_text) wipe_string(*config_text);
    return fail(creds_text.error());
  }
  std::map<std::string, CliProfileInfo> profiles;
  if (config_text) {
    out.config_found = true;
    IniDocument doc = parse_cli_ini(*config_text);
    wipe_string(*config_text);
    std::map<std::string, std::string> uses;       // profile -> the services section it names
    std::map<std::string, std::string> endpoints;  // services section -> its S3 endpoint
    for (const auto& [name, section] : doc) {
      if (name.starts_with("services ")) {
        if (auto url = non_empty(section, "s3.endpoint_url")) {
          endpoints[std::string(awsconfig::trim_unicode_space(std::string_view(name).substr(9)))] = *url;
        }
        continue;
      }
      std::string pname;
      if (name == "default") pname = "default";
      else if (name.starts_with("profile ")) pname = std::string(awsconfig::trim_unicode_space(std::string_view(name).substr(8)));
      else continue;
      CliProfileInfo& e = entry_for(profiles, pname);
      e.in_config = true;
      classify_cli_profile(e, section);
      if (auto svc = non_empty(section, "services")) uses[pname] = *svc;
    }
    // The S3 endpoint of the profile's services section comes before the profile's own, as the
    // client resolves it.
    for (const auto& [pname, svc] : uses) {
      if (auto it = endpoints.find(svc); it != endpoints.end()) profiles[pname].endpoint_url = it->second;
    }
    awsconfig::wipe_ini(doc);
  }
  if (*creds_text) {
    out.credentials_found = true;
    IniDocument doc = parse_cli_ini(**creds_text);
    wipe_string(**creds_text);
    for (const auto& [name, section] : doc) {
      CliProfileInfo& e = entry_for(profiles, std::string(awsconfig::trim_unicode_space(name)));
      e.in_credentials = true;
      classify_cli_profile(e, section);
    }
    awsconfig::wipe_ini(doc);
  }
  for (auto& [name, e] : profiles) out.profiles.push_back(std::move(e));
  return out;
}

Result<CliDiscovery> discover_cli_files() {
  awsconfig::Environment env = awsconfig::Environment::process();
  // Discovery uses the platform's home folder when HOME is unset (an empty path when none).
  if (!env.get("HOME")) {
    auto home = awsconfig::platform_home();
    if (!home.empty()) env.set("HOME", home.string());
  }
  return discover_cli_files(env);
}

}  // namespace ostrel::profiles

namespace ostrel {

using profiles::CliDiscovery;
using profiles::CliProfileInfo;
using profiles::to_string;

Json JsonCodec<CliProfileInfo>::write(const CliProfileInfo& v) {
  Json j = Json::object();
  j["name"] = v.name;
  j["kind"] = std::string(to_string(v.kind));
  j["region"] = json_write(v.region);
  j["endpointUrl"] = json_write(v.endpoint_url);
  j["roleArn"] = json_write(v.role_arn);
  j["sourceProfile"] = json_write(v.source_profile);
  j["ssoSession"] = json_write(v.sso_session);
  j["inConfig"] = v.in_config;
  j["inCredentials"] = v.in_credentials;
  return j;
}

Json JsonCodec<CliDiscovery>::write(const CliDiscovery& v) {
  Json j = Json::object();
  j["configPath"] = v.config_path;
  j["credentialsPath"] = v.credentials_path;
  j["configFound"] = v.config_found;
  j["credentialsFound"] = v.credentials_found;
  Json list = Json::array();
  for (const auto& p : v.profiles) list.push_back(JsonCodec<CliProfileInfo>::write(p));
  j["profiles"] = std::move(list);
  return j;
}

}  // namespace ostrel
