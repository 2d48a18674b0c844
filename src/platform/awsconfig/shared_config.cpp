/*
 * Reads the two AWS CLI files into maps keyed by profile, session or services name, then answers
 * lookups on them. load turns paths into texts, from_texts parses and merges those, and the const
 * accessors return pointers into the resulting maps. The free functions at the end combine the
 * environment with these values, the environment going first. Merging relies on order: the
 * credentials text has to come after the configuration text, because a later merge overwrites an
 * earlier one.
 */
#include "platform/awsconfig/shared_config.hpp"


#include <algorithm>
#include <utility>

#include "platform/base/ascii.hpp"
#include "platform/base/secret.hpp"

namespace ostrel::awsconfig {

namespace {

// Handles just "~" and a leading "~/"; a form such as "~other/config" comes back unchanged. For
// "~/.aws/config" both characters are cut off, because joining a path that still began with "/"
// would discard the home directory.
std::filesystem::path expand_home(const std::filesystem::path& p, const Environment& env) {
  const std::string s = p.string();
  if (s == "~") return env.home();
  if (s.starts_with("~/")) return env.home() / s.substr(2);
  return p;
}

// Merges key by key, with src winning: {region=a, output=json} merged with {region=b} gives
// {region=b, output=json}. The old value may be a secret key, so it is wiped before it is
// replaced.
void merge_into(IniSection& dst, const IniSection& src) {
  for (const auto& [k, v] : src) {
    auto it = dst.find(k);
    if (it != dst.end()) {
      wipe_string(it->second);
      it->second = v;
    } else {
      dst.emplace(k, v);
    }
  }
}

// Builds the suffix of AWS_ENDPOINT_URL_<SERVICE>: "my-svc" becomes "MY_SVC". Letters are
// converted by ASCII range, so the process locale has no influence.
std::string upper_service(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c >= 'a' && c <= 'z') out.push_back(static_cast<char>(c - 'a' + 'A'));
    else if (c == ' ' || c == '-') out.push_back('_');
    else out.push_back(c);
  }
  return out;
}

bool text_true(const std::optional<std::string>& v) {
  return v && ascii_iequals(*v, "true");
}

}  // namespace

// credentials_file_keys_ is left alone because it holds profile names, not values.
SharedConfig::~SharedConfig() {
  wipe_ini(profiles_);
  wipe_ini(sso_sessions_);
  wipe_ini(services_);
}

SharedConfig SharedConfig::load(const Environment& env) {
  // Only what was read counts; anything else reads as an empty file.
  SharedFileText config, creds;
  read_shared_file(expand_home(env.config_file(), env), config);
  read_shared_file(expand_home(env.credentials_file(), env), creds);
  // The returned view points into the file's text, so both SharedFileText objects have to outlive
  // the from_texts call.
  const auto text = [](const SharedFileText& f) {
    return f.outcome == SharedFileText::Outcome::read ? std::string_view(f.text) : std::string_view();
  };
  SharedConfig out = from_texts(text(config), text(creds));
  // One refusal is kept; when both files are too large, the configuration file is the one
  // reported.
  if (config.outcome == SharedFileText::Outcome::too_large) out.too_large_ = std::string(kConfigFileTooLarge);
  else if (creds.outcome == SharedFileText::Outcome::too_large) out.too_large_ = std::string(kCredentialsFileTooLarge);
  return out;
}

// Each prefix ends in a space, so "profiles x" does not match. "profile  dev " yields the name
// "dev", while a bare "dev" is of kind other and gets ignored. "profile default" yields the same
// name as "default", which is how the two sections end up merged.
ConfigSection config_section(std::string_view header) {
  using Kind = ConfigSection::Kind;
  if (header == "default") return {Kind::profile, "default"};
  for (auto [prefix, kind] : {std::pair{std::string_view("profile "), Kind::profile},
                              std::pair{std::string_view("sso-session "), Kind::sso_session},
                              std::pair{std::string_view("services "), Kind::services}})
    if (header.starts_with(prefix)) return {kind, std::string(trim_unicode_whitespace(header.substr(prefix.size())))};
  return {};
}

SharedConfig SharedConfig::from_texts(std::string_view config_text, std::string_view credentials_text) {
  SharedConfig out;
  IniDocument config = parse_cli_ini(config_text);
  IniDocument creds = parse_cli_ini(credentials_text);
  // [default] first, [profile default] over it; the map order puts "default" before "profile ...".
  for (const auto& [name, section] : config) {
    ConfigSection c = config_section(name);
    switch (c.kind) {
      // Indexing creates the entry even for a section without keys, so profile() can tell an empty
      // profile from a missing one.
      case ConfigSection::Kind::profile: merge_into(out.profiles_[c.name], section); break;
      case ConfigSection::Kind::sso_session: merge_into(out.sso_sessions_[c.name], section); break;
      case ConfigSection::Kind::services: merge_into(out.services_[c.name], section); break;
      case ConfigSection::Kind::other: break;
    }
  }
  for (const auto& [name, section] : creds) {
    std::string pname(trim_unicode_whitespace(name));
    // An empty key id does not count as keys of the credentials file, though the section is merged
    // either way.
    if (auto it = section.find("aws_access_key_id"); it != section.end() && !it->second.empty())
      out.credentials_file_keys_.insert(pname);
    merge_into(out.profiles_[pname], section);
  }
  // The merge copied the values, so the parsed documents still hold secrets of their own.
  wipe_ini(config);
  wipe_ini(creds);
  return out;
}

bool SharedConfig::keys_in_credentials_file(std::string_view profile) const {
  return credentials_file_keys_.contains(profile);
}

// Null means there is no such section. The pointer refers to this object's map and must not
// outlive it.
const IniSection* SharedConfig::profile(std::string_view name) const {
  auto it = profiles_.find(name);
  return it == profiles_.end() ? nullptr : &it->second;
}

const IniSection* SharedConfig::sso_session(std::string_view name) const {
  auto it = sso_sessions_.find(name);
  return it == sso_sessions_.end() ? nullptr : &it->second;
}

const IniSection* SharedConfig::services(std::string_view name) const {
  auto it = services_.find(name);
  return it == services_.end() ? nullptr : &it->second;
}

// A missing profile, a missing key and an empty value all give nullopt, which lets callers fall
// through to their next source. The result is a copy that the destructor does not wipe.
std::optional<std::string> SharedConfig::value(std::string_view profile_name, std::string_view key) const {
  const IniSection* p = profile(profile_name);
  if (p == nullptr) return std::nullopt;
  auto it = p->find(key);
  if (it == p->end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// The name is returned without checking that the profile exists.
std::string selected_profile(const Environment& env, const std::optional<std::string>& named) {
  if (named) return *named;
  if (auto p = env.non_empty("AWS_PROFILE")) return *p;
  return "default";
}

// Empty variables are skipped. There is no built-in default region, so callers have to handle
// nullopt.
std::optional<std::string> resolve_region(const Environment& env, const SharedConfig& config,
                                          const std::string& profile) {
  if (auto r = env.non_empty("AWS_REGION")) return r;
  if (auto r = env.non_empty("AWS_DEFAULT_REGION")) return r;
  return config.value(profile, "region");
}

std::optional<std::string> configured_endpoint_url(const Environment& env, const SharedConfig& config,
                                                   const std::string& profile,
                                                   std::string_view service) {
  if (env.is_true("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS")) return std::nullopt;
  // The profile's setting counts only while the variable is absent: a variable set to "false"
  // keeps configured endpoints in use even if the profile says true.
  if (!env.get("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS") &&
      text_true(config.value(profile, "ignore_configured_endpoint_urls")))
    return std::nullopt;
  if (auto v = env.non_empty("AWS_ENDPOINT_URL_" + upper_service(service))) return v;
  if (auto v = env.non_empty("AWS_ENDPOINT_URL")) return v;
  const std::string nested = std::string(service) + ".endpoint_url";
  // A services name without a matching section, or a section without a value for this service, is
  // no error; the lookup goes on to the profile itself.
  if (auto svc = config.value(profile, "services")) {
    if (const IniSection* s = config.services(*svc)) {
      auto it = s->find(nested);
      if (it != s->end() && !it->second.empty()) return it->second;
    }
  }
  // The profile's own nested service section (s3 = / endpoint_url = ...), as the AWS CLI reads it.
  if (auto v = config.value(profile, nested)) return v;
  return config.value(profile, "endpoint_url");
}

}  // namespace ostrel::awsconfig
