/*
 * Finds the profiles in the AWS CLI's config and credentials files and describes them as JSON.
 * discover_cli_files reads both files, and classify_cli_profile folds the matching sections into
 * one CliProfileInfo per profile name. The config file must be handled first, because the
 * credentials section builds on what it left: some values are kept, others replaced. Texts and
 * parsed documents are wiped after use, and only descriptive fields, not access keys, are copied
 * into the result. The codecs and shapes at the end must agree on the JSON keys.
 */
#include "profiles/aws_cli.hpp"

#include <map>

#include "platform/awsconfig/shared_config.hpp"
#include "profiles/aws_cli_import.hpp"
#include "profiles/validation.hpp"
#include "platform/base/home.hpp"
#include "platform/base/secret.hpp"
#include "platform/base/utf8.hpp"

namespace ostrel::profiles {

using core::AppError;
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


// Reads one AWS CLI file into `file`: false (and no error) when it does not exist; invalid_format
// `too_large` past kMaxSharedFileBytes; the file-system error for anything else, a path that is
// not a regular file (a FIFO, a device, a folder) and text that is not UTF-8 included.
Result<bool> read_cli_file(const std::filesystem::path& path, std::string_view too_large,
                           awsconfig::SharedFileText& file) {
  using Outcome = awsconfig::SharedFileText::Outcome;
  awsconfig::read_shared_file(path, file);
  switch (file.outcome) {
    case Outcome::missing: return false;
    case Outcome::too_large: return fail(new_app_error(ErrorCode::InvalidFormat, std::string(too_large)));
    case Outcome::not_regular:
      // The outcome may carry an error code of its own; only when that is zero does the general
      // text apply.
      if (file.error != 0) return fail(core::os_error(file.error));
      return fail(file_system_error(std::make_error_code(std::errc::invalid_argument), "not a regular file"));
    case Outcome::failed: return fail(core::os_error(file.error));
    case Outcome::read: break;
  }
  if (!utf8_valid(file.text))
    return fail(file_system_error(std::make_error_code(std::errc::illegal_byte_sequence),
                                  "stream did not contain valid UTF-8"));
  return true;
}

// The refusal the import would meet for this profile with no display name given: the profile
// name's own fault first, then any other check of the connection it would become.
std::optional<std::string> import_problem(const CliProfileInfo& e) {
  if (auto why = cli_profile_name_problem(e.name)) return std::string(*why);
  auto checked = validate_profile_input(cli_import_input(CliImportItem{e.name, std::nullopt}, e));
  if (!checked) return checked.error().message;
  return std::nullopt;
}

// True for a key with an empty value too, unlike non_empty: the kind tests in classify_cli_profile
// mostly ask whether a key is present, not what it holds.
bool has(const IniSection& s, std::string_view key) { return s.find(key) != s.end(); }

std::optional<std::string> non_empty(const IniSection& s, std::string_view key) {
  auto it = s.find(key);
  if (it == s.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// A std::map keeps its nodes in place, so the reference stays valid while further entries are
// added. A profile named in both files gets the same entry both times.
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

// These words become the JSON `kind` and must match the enumeration in the shape of
// CliProfileInfo.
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
  // Reached only by a value outside the enumerators, which the language allows.
  return "config-only";
}

// Runs twice on one entry when both files name the profile. The region and endpoint found first
// stay, while a role, source profile or SSO session in the later section replaces the earlier one.
void classify_cli_profile(CliProfileInfo& e, const IniSection& s) {
  if (!e.region) e.region = non_empty(s, "region");
  if (!e.endpoint_url) {
    // Within one section the S3 address comes before the general one; an empty value counts as
    // absent.
    e.endpoint_url = non_empty(s, "s3.endpoint_url");
    if (!e.endpoint_url) e.endpoint_url = non_empty(s, "endpoint_url");
  }
  if (auto v = non_empty(s, "role_arn")) e.role_arn = v;
  if (auto v = non_empty(s, "source_profile")) e.source_profile = v;
  if (auto v = non_empty(s, "sso_session")) e.sso_session = v;

  // The first match decides, so a role with a source outranks keys in the same section, while a
  // role_arn alone is not enough. Testing e's fields beside the section keeps an earlier
  // source_profile or sso_session in force when a credentials section holds only keys. When
  // nothing matches, the kind stays as it was.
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
    // Matters for a config section with role_arn and credential_source followed by a credentials
    // section with only keys: credential_source is not stored in e, so the first test fails the
    // second time, and this line keeps the kind.
    if (e.kind != CliProfileKind::AssumeRole) e.kind = CliProfileKind::StaticKeys;
  }
}

Result<CliDiscovery> discover_cli_files(const awsconfig::Environment& env) {
  const std::filesystem::path config_path = env.config_file();
  const std::filesystem::path creds_path = env.credentials_file();
  CliDiscovery out;
  out.config_path = display_path(config_path);
  out.credentials_path = display_path(creds_path);

  awsconfig::SharedFileText config_file, creds_file;
  // A missing file only leaves its flag false, but any other read failure ends the whole
  // discovery, even if the other file could be read.
  out.config_found = TRY(read_cli_file(config_path, awsconfig::kConfigFileTooLarge, config_file));
  out.credentials_found = TRY(read_cli_file(creds_path, awsconfig::kCredentialsFileTooLarge, creds_file));
  std::map<std::string, CliProfileInfo> profiles;
  if (out.config_found) {
    IniDocument doc = parse_cli_ini(config_file.text);
    // The text may hold access keys, so it is wiped as soon as it is parsed; the loop below works
    // on the document alone.
    wipe_string(config_file.text);
    // Both maps are filled first and joined after the loop, so the result does not depend on
    // whether a services section is visited before or after the profiles that name it.
    std::map<std::string, std::string> uses;       // profile -> the services section it names
    std::map<std::string, std::string> endpoints;  // services section -> its S3 endpoint
    for (const auto& [name, section] : doc) {
      awsconfig::ConfigSection c = awsconfig::config_section(name);
      if (c.kind == awsconfig::ConfigSection::Kind::services) {
        if (auto url = non_empty(section, "s3.endpoint_url")) endpoints[c.name] = *url;
        continue;
      }
      if (c.kind != awsconfig::ConfigSection::Kind::profile) continue;
      CliProfileInfo& e = entry_for(profiles, c.name);
      e.in_config = true;
      classify_cli_profile(e, section);
      if (auto svc = non_empty(section, "services")) uses[c.name] = *svc;
    }
    // The S3 endpoint of the profile's services section comes before the profile's own, as the
    // client resolves it.
    for (const auto& [pname, svc] : uses) {
      // Each name in `uses` got its entry in the loop above, so the index adds none. A services
      // name without an endpoint leaves the profile's own address. The credentials file cannot
      // replace the address set here, because classification keeps an endpoint it finds.
      if (auto it = endpoints.find(svc); it != endpoints.end()) profiles[pname].endpoint_url = it->second;
    }
    awsconfig::wipe_ini(doc);
  }
  if (out.credentials_found) {
    IniDocument doc = parse_cli_ini(creds_file.text);
    wipe_string(creds_file.text);
    for (const auto& [name, section] : doc) {
      // The trimmed section name is the profile name itself here; this file is not sorted into
      // section kinds as the config file is.
      CliProfileInfo& e = entry_for(profiles, std::string(trim_unicode_whitespace(name)));
      e.in_credentials = true;
      classify_cli_profile(e, section);
    }
    awsconfig::wipe_ini(doc);
  }
  for (auto& [name, e] : profiles) {
    // A credentials section whose name is only whitespace ends up here with an empty name and is
    // left out.
    if (name.empty()) continue;
    // Done after both files, because the verdict depends on the merged entry, and before the entry
    // is moved away.
    e.import_problem = import_problem(e);
    out.profiles.push_back(std::move(e));
  }
  return out;
}

Result<CliDiscovery> discover_cli_files() {
  awsconfig::Environment env = awsconfig::Environment::process();
  // Discovery uses the platform's home folder when HOME is unset (an empty path when none).
  if (!env.get("HOME")) {
    auto home = home_folder();
    // With no home folder either, HOME stays unset in env.
    if (!home.empty()) env.set("HOME", home.string());
  }
  return discover_cli_files(env);
}

}  // namespace ostrel::profiles

namespace ostrel {

using profiles::CliDiscovery;
using profiles::CliProfileInfo;
using profiles::to_string;

// A key added or renamed here needs the same change in the shape; the fields written through
// json_write are the ones declared nullable there.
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
  j["importProblem"] = json_write(v.import_problem);
  return j;
}

Json JsonShape<CliProfileInfo>::shape() {
  return shape::record("CliProfileInfo", {{"name", "string"},
                                          {"kind", shape::enumeration({"static-keys", "sso", "assume-role",
                                                                       "credential-process", "web-identity", "login",
                                                                       "config-only"})},
                                          {"region", shape::nullable("string")},
                                          {"endpointUrl", shape::nullable("string")},
                                          {"roleArn", shape::nullable("string")},
                                          {"sourceProfile", shape::nullable("string")},
                                          {"ssoSession", shape::nullable("string")},
                                          {"inConfig", "boolean"},
                                          {"inCredentials", "boolean"},
                                          {"importProblem", shape::nullable("string")}});
}

// Takes in the shape of CliProfileInfo, so a change to a profile's fields carries over without an
// edit here.
Json JsonShape<CliDiscovery>::shape() {
  return shape::record("CliDiscovery", {{"configPath", "string"},
                                        {"credentialsPath", "string"},
                                        {"configFound", "boolean"},
                                        {"credentialsFound", "boolean"},
                                        {"profiles", shape::array(json_shape<CliProfileInfo>())}});
}

Json JsonCodec<CliDiscovery>::write(const CliDiscovery& v) {
  Json j = Json::object();
  j["configPath"] = v.config_path;
  j["credentialsPath"] = v.credentials_path;
  j["configFound"] = v.config_found;
  j["credentialsFound"] = v.credentials_found;
  // Starting from an array makes a discovery without profiles come out as [] and not as null.
  Json list = Json::array();
  for (const auto& p : v.profiles) list.push_back(JsonCodec<CliProfileInfo>::write(p));
  j["profiles"] = std::move(list);
  return j;
}

}  // namespace ostrel
