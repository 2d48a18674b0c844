/*
 * Normalises and checks what a user enters for a connection profile and its keys.
 * validate_profile_input takes the input by value, first cleans all the optional texts and then
 * runs the checks on the cleaned copy, which it returns, so callers must go on with the result and
 * not with what they passed in. Key material takes a separate path: trim_secret_material prepares
 * it, validate_static_credentials judges it, and credential_hint_for derives the part that can be
 * shown. Failures leave through refuse or through the TRY macros, which return at the first one.
 */
#include "profiles/validation.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <vector>

#include "model/keys.hpp"
#include "model/endpoint.hpp"
#include "core/unicode.hpp"
#include "platform/base/utf8.hpp"

namespace ostrel::profiles {

using model::AssumeRoleSource;
using model::AuthConfig;
using model::check_bucket_name;
using model::CredentialHint;
using model::Profile;
using model::SecretMaterial;
using model::takes_stored_keys;
using model::canonical_endpoint;

using core::AppError;
using core::ErrorCode;
using core::fail;
using core::new_app_error;
using core::Result;
using core::Status;
using core::trim_unicode_whitespace;

namespace {

std::unexpected<AppError> refuse(std::string_view text) {
  return fail(new_app_error(ErrorCode::InvalidInput, text));
}

// Code points of a UTF-8 text; a byte that starts no character becomes U+FFFD.
std::vector<UChar32> code_points(std::string_view s) {
  // A byte that decodes to length 0 still moves the index by one, which is what guarantees the
  // loop ends. Each such byte becomes one entry and so counts as one character in length limits.
  std::vector<UChar32> out;
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char c = utf8_decode(s, i);
    out.push_back(c.length == 0 ? 0xFFFD : static_cast<UChar32>(c.code_point));
    i += c.length == 0 ? 1 : c.length;
  }
  return out;
}

// UChar32 is a signed ICU type, so negative values are ruled out before the cast to char32_t.
bool is_control(UChar32 c) { return c >= 0 && is_control_code_point(static_cast<char32_t>(c)); }
bool is_space(UChar32 c) { return c >= 0 && is_white_space_code_point(static_cast<char32_t>(c)); }

bool has_white_space(std::string_view s) {
  for (UChar32 c : code_points(s))
    if (is_space(c)) return true;
  return false;
}

std::string trimmed(std::string_view s) { return std::string(trim_unicode_whitespace(s)); }

// Afterwards a present value is never empty, so later checks can treat "has a value" as "has
// text".
void trim_optional(std::optional<std::string>& v) {
  if (!v) return;
  *v = trimmed(*v);
  if (v->empty()) v.reset();
}

// The limit of 64 and the character set are both tested on bytes, so a non-ASCII letter is
// refused. An underscore passes as well.
Status check_region(const std::string& region) {
  bool ok = !region.empty() && region.size() <= 64;
  for (char c : region)
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
  if (!ok)
    return refuse(fmt::format(
        "\"{}\" is not a valid region. Use lowercase letters, digits and dashes.", region));
  return {};
}

// A test of shape only. Parts are colons plus one, and empty parts count:
// "arn:aws:iam::123456789012:role/RoleName" has 5 colons and so 6 parts, the least allowed.
Status check_role_arn(const std::string& arn) {
  std::size_t parts = 1;
  for (char c : arn) parts += c == ':';
  if (!arn.starts_with("arn:") || parts < 6 || arn.find(":role/") == std::string::npos)
    return refuse("The role ARN must look like arn:aws:iam::123456789012:role/RoleName.");
  return {};
}

// Takes the auth by reference because it also writes the trimmed texts back. Kinds without a
// branch here pass unchanged, and so do role sources other than a CLI profile.
Status check_auth(AuthConfig& auth) {
  if (auto* p = std::get_if<AuthConfig::AwsCliProfile>(&auth.kind)) {
    p->profile_name = trimmed(p->profile_name);
    return validate_cli_profile_name(p->profile_name);
  }
  if (auto* p = std::get_if<AuthConfig::Sso>(&auth.kind)) {
    p->profile_name = trimmed(p->profile_name);
    return validate_cli_profile_name(p->profile_name);
  }
  if (auto* r = std::get_if<AuthConfig::AssumeRole>(&auth.kind)) {
    r->role_arn = trimmed(r->role_arn);
    TRY_VOID(check_role_arn(r->role_arn));
    trim_optional(r->external_id);
    trim_optional(r->session_name);
    // Counting bytes is enough for a limit in characters, since the character test admits only
    // ASCII.
    if (r->session_name && (r->session_name->size() < 2 || r->session_name->size() > 64 ||
                            session_name_has_invalid_chars(*r->session_name)))
      return refuse("Session names must be 2\u201364 characters of letters, digits and +=,.@-_");
    if (r->duration_seconds && (*r->duration_seconds < 900 || *r->duration_seconds > 43200))
      return refuse("Session duration must be between 900 and 43200 seconds.");
    if (auto* s = std::get_if<AssumeRoleSource::AwsCliProfile>(&r->source.kind)) {
      s->profile_name = trimmed(s->profile_name);
      return validate_cli_profile_name(s->profile_name);
    }
  }
  return {};
}

}  // namespace

Status validate_profile_name(std::string_view name) {
  if (name.empty()) return refuse("Profile name is required.");
  auto cps = code_points(name);
  if (cps.size() > kMaxProfileNameChars)
    return refuse(fmt::format("Profile name must be at most {} characters.", kMaxProfileNameChars));
  for (UChar32 c : cps)
    if (is_control(c)) return refuse("Profile name must not contain control characters.");
  return {};
}

// The views point at string literals, so they outlive the call. The earliest offending character
// decides, and a tab, being both white space and a control character, is reported as white space.
std::optional<std::string_view> cli_profile_name_problem(std::string_view name) {
  if (name.empty()) return "The name is empty.";
  if (name.size() > 128) return "The name is longer than 128 bytes.";
  for (UChar32 c : code_points(name)) {
    if (is_space(c)) return "The name contains white space.";
    if (is_control(c)) return "The name contains a control character.";
    if (c == '[' || c == ']') return "The name contains a square bracket.";
  }
  return std::nullopt;
}

Status validate_cli_profile_name(std::string_view name) {
  if (cli_profile_name_problem(name)) return refuse("Enter a valid AWS CLI profile name.");
  return {};
}

bool session_name_has_invalid_chars(std::string_view name) {
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("+=,.@-_").find(c) != std::string_view::npos;
    if (!ok) return true;
  }
  return false;
}

Result<ProfileInput> validate_profile_input(ProfileInput in) {
  in.name = trimmed(in.name);
  trim_optional(in.region);
  if (in.endpoint) {
    *in.endpoint = trimmed(*in.endpoint);
    if (in.endpoint->empty()) {
      in.endpoint.reset();
    } else {
      while (!in.endpoint->empty() && in.endpoint->back() == '/') in.endpoint->pop_back();
    }
  }
  trim_optional(in.default_bucket);
  // The prefix is not trimmed: one that consists of blanks is kept as it is.
  if (in.default_prefix && in.default_prefix->empty()) in.default_prefix.reset();
  trim_optional(in.color);

  // Runs after all the trimming above, so a name of only blanks is refused as missing.
  TRY_VOID(validate_profile_name(in.name));
  if (in.region) TRY_VOID(check_region(*in.region));
  // The canonical form replaces what was typed. Whether plain HTTP is acceptable depends on the
  // profile's own option.
  if (in.endpoint) in.endpoint = TRY(canonical_endpoint(*in.endpoint, in.options.allow_insecure_http));
  if (in.default_bucket) TRY_VOID(check_bucket_name(*in.default_bucket));
  TRY_VOID(check_auth(in.auth));
  if (in.options.connect_timeout_secs < 1 || in.options.connect_timeout_secs > 300)
    return refuse("Connect timeout must be between 1 and 300 seconds.");
  if (in.options.max_attempts < 1 || in.options.max_attempts > 10)
    return refuse("Max attempts must be between 1 and 10.");
  return in;
}

SecretMaterial trim_secret_material(const SecretMaterial& keys) {
  SecretMaterial t;
  t.access_key_id = SecretString(trim_unicode_whitespace(keys.access_key_id.view()));
  t.secret_access_key = SecretString(trim_unicode_whitespace(keys.secret_access_key.view()));
  if (keys.session_token) {
    SecretString tok(trim_unicode_whitespace(keys.session_token->view()));
    // Dropping a blank token here lets credential_hint_for take mere presence to mean that a real
    // token exists.
    if (!tok.empty()) t.session_token = std::move(tok);
  }
  return t;
}

// Trims views for itself and changes nothing, so untrimmed keys can pass; whoever stores them
// needs trim_secret_material first.
Status validate_static_credentials(const SecretMaterial& keys, bool session_token_required) {
  std::string_view id = trim_unicode_whitespace(keys.access_key_id.view());
  if (id.size() < 3 || id.size() > 256 || has_white_space(id))
    return refuse("Enter a valid access key ID.");
  std::string_view secret = trim_unicode_whitespace(keys.secret_access_key.view());
  if (secret.empty() || secret.size() > 1024 || has_white_space(secret))
    return refuse("Enter a valid secret access key.");
  if (session_token_required &&
      (!keys.session_token || trim_unicode_whitespace(keys.session_token->view()).empty()))
    return refuse("Temporary credentials require a session token.");
  return {};
}

// A null pointer means that no new keys came with the profile; an existing hint then stands in for
// keys stored earlier. Given keys are checked even when a hint exists.
Status check_required_keys(const Profile& profile, const SecretMaterial* keys) {
  if (!takes_stored_keys(profile.auth)) return {};
  if (keys != nullptr)
    return validate_static_credentials(
        *keys, std::holds_alternative<AuthConfig::Temporary>(profile.auth.kind));
  if (!profile.credential_hint)
    return refuse("Enter an access key ID and secret access key for this connection.");
  return {};
}

std::string access_key_hint(std::string_view id) {
  const std::size_t chars = utf8_scalar_count(id);
  // At 8 characters or fewer, the first and last four would show the whole id.
  if (chars <= 8) return "\u2026";
  std::string hint(id.substr(0, utf8_prefix_bytes(id, 4)));
  hint += "\u2026";
  // Skips all but the last four characters and takes the rest. For "ABCDEFGHI", 9 - 4 = 5
  // characters are skipped, giving "ABCD…FGHI". Both cuts fall between characters, never inside
  // one.
  hint += id.substr(utf8_prefix_bytes(id, chars - 4));
  return hint;
}

CredentialHint credential_hint_for(const SecretMaterial& trimmed_keys) {
  return CredentialHint{access_key_hint(trimmed_keys.access_key_id.view()),
                        trimmed_keys.session_token.has_value()};
}

}  // namespace ostrel::profiles
