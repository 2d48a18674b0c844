/*
 * Converts connection profiles and the records inside them between JSON and C++ values, and
 * describes their JSON shapes. Readers walk the members of an object, fill a default-built record
 * and return an error text at the first bad value; required members are checked after the walk,
 * and names they do not know are passed over. A profile is read through the settings reader first
 * and its own members second, and nested records go through their own codecs. The tag tables tie
 * the readers, writers and shapes together by position, so their order matters.
 */
#include "model/profile_records.hpp"

#include <array>

#include "core/record_json.hpp"

namespace ostrel::model {

using core::json_dump;
using core::json_invalid_type;

namespace {

using namespace core::record_json;

// Positions stand for the numeric values of ChecksumMode: to_string indexes this table with the
// enumerator. Reordering one side without the other would silently swap modes.
constexpr std::array<std::string_view, 3> kChecksumModes = {"auto", "when-supported",
                                                            "when-required"};
// Positions must match both the order of the alternatives in AuthConfig::kind, which tag() uses as
// an index, and the case numbers in the AuthConfig reader. "assume-role", for example, is at 5 and
// is read by case 5.
constexpr std::array<std::string_view, 7> kAuthTags = {
    "static", "temporary", "aws-cli-profile", "sso", "environment", "assume-role", "default-chain"};
// Bound in the same way to AssumeRoleSource::kind and its reader. The order differs from
// kAuthTags, so an index from one table means nothing in the other: "static" is 3 here and 0
// there.
constexpr std::array<std::string_view, 4> kSourceTags = {"default-chain", "environment",
                                                         "aws-cli-profile", "static"};

// The outcome of the first reading step of a tagged record: which alternative it is, and what is
// left for that alternative's own reader.
struct Tagged {
  std::size_t kind;
  Json body;  // the members other than "type", in the order read
};

// Splits a tagged object into its kind and its other members; "type" may stand anywhere.
template <std::size_t N>
std::expected<Tagged, std::string> read_tagged(const Json& v, std::string_view record,
                                               const std::array<std::string_view, N>& tags) {
  if (!v.is_object()) return std::unexpected(json_invalid_type(v, "internally tagged enum " + std::string(record)));
  // Stays empty until "type" is seen, which tells a missing tag from kind 0 and also reveals a
  // repeated one.
  std::optional<std::size_t> kind;
  Json body = Json::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == "type") {
      if (kind) return std::unexpected(std::string("duplicate field `type`"));
      auto k = read_enum<std::size_t>(it.value(), tags);
      if (!k) return std::unexpected(in_field("type", k.error()));
      kind = *k;
    } else {
      // Kept without judgement, because the tag may come later in the object; only the reader of
      // the chosen kind knows which members count.
      body[it.key()] = it.value();
    }
  }
  if (!kind) return std::unexpected(missing_field("type"));
  return Tagged{*kind, std::move(body)};
}

// Shared by the kinds whose only member is a profile name: aws-cli-profile in both tagged records,
// and sso.
std::expected<std::string, std::string> read_profile_name(const Json& body) {
  std::optional<std::string> name;
  for (auto it = body.begin(); it != body.end(); ++it)
    if (it.key() == "profileName") {
      std::string s;
      TRY_VOID(read_into(it.key(), it.value(), s));
      name = std::move(s);
    }
  // An optional is used so that a missing member is an error while an empty text, if read, is
  // still a value.
  if (!name) return std::unexpected(missing_field("profileName"));
  return std::move(*name);
}

// "expiresAt" may be missing, in which case the field keeps its default; a value of the wrong form
// is still an error.
std::expected<AuthConfig::Temporary, std::string> read_auth_temporary(const Json& body) {
  AuthConfig::Temporary t;
  for (auto it = body.begin(); it != body.end(); ++it)
    if (it.key() == "expiresAt") TRY_VOID(read_into(it.key(), it.value(), t.expires_at));
  return t;
}

std::expected<AuthConfig::AssumeRole, std::string> read_auth_assume_role(const Json& body) {
  AuthConfig::AssumeRole r;
  // Only these two members are required. The flags are needed because a default-built role looks
  // the same whether the member was missing or not.
  bool have_arn = false, have_source = false;
  for (auto it = body.begin(); it != body.end(); ++it) {
    const std::string& k = it.key();
    const Json& x = it.value();
    if (k == "roleArn") {
      TRY_VOID(read_into(k, x, r.role_arn));
      have_arn = true;
    } else if (k == "externalId") {
      TRY_VOID(read_into(k, x, r.external_id));
    } else if (k == "sessionName") {
      TRY_VOID(read_into(k, x, r.session_name));
    } else if (k == "durationSeconds") {
      TRY_VOID(read_into(k, x, r.duration_seconds));
    } else if (k == "source") {
      // The source is a tagged record itself, so this goes through the AssumeRoleSource codec and
      // an error in it ends the reading of the role.
      TRY_VOID(read_into(k, x, r.source));
      have_source = true;
    }
  }
  // Checked after the loop, so members may come in any order; when both are missing, roleArn is
  // the one reported.
  if (!have_arn) return std::unexpected(missing_field("roleArn"));
  if (!have_source) return std::unexpected(missing_field("source"));
  return r;
}

}  // namespace

std::string_view to_string(ChecksumMode m) noexcept {
  return kChecksumModes[static_cast<std::size_t>(m)];
}

// The variant's index picks the text, so a new alternative needs a table entry at the same
// position.
std::string_view AssumeRoleSource::tag() const noexcept { return kSourceTags[kind.index()]; }
std::string_view AuthConfig::tag() const noexcept { return kAuthTags[kind.index()]; }

// True for the static and temporary kinds, and for a role whose source is static. A role with
// source "environment" gives false, as do the remaining kinds.
bool takes_stored_keys(const AuthConfig& auth) noexcept {
  if (std::holds_alternative<AuthConfig::Static>(auth.kind) ||
      std::holds_alternative<AuthConfig::Temporary>(auth.kind))
    return true;
  if (const auto* r = std::get_if<AuthConfig::AssumeRole>(&auth.kind))
    return std::holds_alternative<AssumeRoleSource::Static>(r->source.kind);
  return false;
}

// ---- ChecksumMode, ConnectionOptions, CredentialHint ----

}  // namespace ostrel::model

namespace ostrel {

using core::json_invalid_type;
using core::record_json::expect_object;
using core::record_json::missing_field;
using core::record_json::read_enum;
using core::record_json::read_into;
using core::record_json::write_enum;
using model::AssumeRoleSource;
using model::AuthConfig;
using model::ChecksumMode;
using model::ConnectionOptions;
using model::CredentialHint;
using model::Group;
using model::kAuthTags;
using model::kChecksumModes;
using model::kSourceTags;
using model::Profile;
using model::profile_leading_fields;
using model::read_auth_assume_role;
using model::read_auth_temporary;
using model::read_profile_name;
using model::read_tagged;

// A text naming the mode, or an object whose one member names it with the value null.
std::expected<ChecksumMode, std::string> JsonCodec<ChecksumMode>::read(const Json& v) {
  if (v.is_string()) return read_enum<ChecksumMode>(v, kChecksumModes);
  if (!v.is_object()) return std::unexpected(json_invalid_type(v, "string or map"));
  if (v.size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
  const auto it = v.begin();
  // The member's name is wrapped as a JSON text so that it passes through the same lookup as the
  // plain form. It is judged before the value, so an unknown name with a non-null value reports
  // the name.
  auto mode = read_enum<ChecksumMode>(Json(it.key()), kChecksumModes);
  if (!mode) return mode;
  if (!it.value().is_null()) return std::unexpected(json_invalid_type(it.value(), "unit"));
  return *mode;
}
Json JsonCodec<ChecksumMode>::write(ChecksumMode v) { return write_enum(v, kChecksumModes); }

std::expected<ConnectionOptions, std::string> JsonCodec<ConnectionOptions>::read(const Json& v) {
  TRY_VOID(expect_object(v, "ConnectionOptions"));
  // Members that are absent keep the defaults of ConnectionOptions, so {} is a valid input that
  // gives the default options.
  ConnectionOptions o;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const Json& x = it.value();
    if (k == "allowInsecureHttp") TRY_VOID(read_into(k, x, o.allow_insecure_http));
    else if (k == "checksumMode") TRY_VOID(read_into(k, x, o.checksum_mode));
    else if (k == "connectTimeoutSecs") TRY_VOID(read_into(k, x, o.connect_timeout_secs));
    else if (k == "maxAttempts") TRY_VOID(read_into(k, x, o.max_attempts));
    else if (k == "fixedRegion") TRY_VOID(read_into(k, x, o.fixed_region));
  }
  return o;
}

Json JsonCodec<ConnectionOptions>::write(const ConnectionOptions& v) {
  Json o = Json::object();
  o["allowInsecureHttp"] = v.allow_insecure_http;
  o["checksumMode"] = json_write(v.checksum_mode);
  o["connectTimeoutSecs"] = v.connect_timeout_secs;
  o["maxAttempts"] = v.max_attempts;
  o["fixedRegion"] = v.fixed_region;
  return o;
}

std::expected<CredentialHint, std::string> JsonCodec<CredentialHint>::read(const Json& v) {
  TRY_VOID(expect_object(v, "CredentialHint"));
  CredentialHint h;
  // Both members are required, and a false hasSessionToken cannot be told from an absent one by
  // looking at the field, hence the flags.
  bool have_hint = false, have_token = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == "accessKeyIdHint") {
      TRY_VOID(read_into(it.key(), it.value(), h.access_key_id_hint));
      have_hint = true;
    } else if (it.key() == "hasSessionToken") {
      TRY_VOID(read_into(it.key(), it.value(), h.has_session_token));
      have_token = true;
    }
  }
  if (!have_hint) return std::unexpected(missing_field("accessKeyIdHint"));
  if (!have_token) return std::unexpected(missing_field("hasSessionToken"));
  return h;
}

Json JsonCodec<CredentialHint>::write(const CredentialHint& v) {
  Json o = Json::object();
  o["accessKeyIdHint"] = v.access_key_id_hint;
  o["hasSessionToken"] = v.has_session_token;
  return o;
}

// ---- AssumeRoleSource, AuthConfig ----

std::expected<AssumeRoleSource, std::string> JsonCodec<AssumeRoleSource>::read(const Json& v) {
  auto t = TRY(read_tagged(v, "AssumeRoleSource", kSourceTags));
  // The case numbers are positions in kSourceTags, so they change together with that table.
  switch (t.kind) {
    case 0: return AssumeRoleSource{AssumeRoleSource::DefaultChain{}};
    case 1: return AssumeRoleSource{AssumeRoleSource::Environment{}};
    case 2: {
      auto name = TRY(read_profile_name(t.body));
      return AssumeRoleSource{AssumeRoleSource::AwsCliProfile{std::move(name)}};
    }
    // Index 3, "static", is the one tag left: read_tagged has already refused a text outside the
    // table.
    default: return AssumeRoleSource{AssumeRoleSource::Static{}};
  }
}

Json JsonCodec<AssumeRoleSource>::write(const AssumeRoleSource& v) {
  Json o = Json::object();
  o["type"] = std::string(v.tag());
  // Only this kind has a member besides "type"; the others are written as the tag alone, such as
  // {"type":"static"}.
  if (const auto* p = std::get_if<AssumeRoleSource::AwsCliProfile>(&v.kind))
    o["profileName"] = p->profile_name;
  return o;
}

std::expected<AuthConfig, std::string> JsonCodec<AuthConfig>::read(const Json& v) {
  auto t = TRY(read_tagged(v, "AuthConfig", kAuthTags));
  // The case numbers are positions in kAuthTags. Kinds without members ignore whatever else the
  // object holds, so {"type":"static","roleArn":"x"} reads as plain static.
  switch (t.kind) {
    case 0: return AuthConfig{AuthConfig::Static{}};
    case 1: {
      auto body = TRY(read_auth_temporary(t.body));
      return AuthConfig{std::move(body)};
    }
    case 2: {
      auto name = TRY(read_profile_name(t.body));
      return AuthConfig{AuthConfig::AwsCliProfile{std::move(name)}};
    }
    // Reads the same member as case 2, but must build its own alternative: the variant's index is
    // all that tells the two apart when the tag is written.
    case 3: {
      auto name = TRY(read_profile_name(t.body));
      return AuthConfig{AuthConfig::Sso{std::move(name)}};
    }
    case 4: return AuthConfig{AuthConfig::Environment{}};
    case 5: {
      auto body = TRY(read_auth_assume_role(t.body));
      return AuthConfig{std::move(body)};
    }
    // Index 6, "default-chain", the only position without a case of its own.
    default: return AuthConfig{AuthConfig::DefaultChain{}};
  }
}

Json JsonCodec<AuthConfig>::write(const AuthConfig& v) {
  Json o = Json::object();
  o["type"] = std::string(v.tag());
  // Adds the members of the held alternative after the tag. A kind that matches no branch adds
  // nothing, so a new alternative with members needs a branch here as well as in the reader and
  // the shape.
  std::visit(
      [&o](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, AuthConfig::Temporary>) {
          o["expiresAt"] = json_write(k.expires_at);
        } else if constexpr (std::is_same_v<K, AuthConfig::AwsCliProfile> ||
                             std::is_same_v<K, AuthConfig::Sso>) {
          o["profileName"] = k.profile_name;
        } else if constexpr (std::is_same_v<K, AuthConfig::AssumeRole>) {
          o["roleArn"] = k.role_arn;
          o["externalId"] = json_write(k.external_id);
          o["sessionName"] = json_write(k.session_name);
          o["durationSeconds"] = json_write(k.duration_seconds);
          o["source"] = json_write(k.source);
        }
      },
      v.kind);
  return o;
}

// ---- Profile ----

namespace {

// Reads `k` into the settings when it names one of them: false for any other key.
std::expected<bool, std::string> read_settings_member(const std::string& k, const Json& x,
                                                      model::ProfileSettings& s) {
  using core::record_json::read_into;
  // Three outcomes matter to the callers: true when the member was stored, false when the name is
  // not a setting, and an error when it is a setting with a bad value. False lets the profile
  // reader try its own names next.
  if (k == "name") TRY_VOID(read_into(k, x, s.name));
  else if (k == "region") TRY_VOID(read_into(k, x, s.region));
  else if (k == "endpoint") TRY_VOID(read_into(k, x, s.endpoint));
  else if (k == "auth") TRY_VOID(read_into(k, x, s.auth));
  else if (k == "defaultBucket") TRY_VOID(read_into(k, x, s.default_bucket));
  else if (k == "defaultPrefix") TRY_VOID(read_into(k, x, s.default_prefix));
  else if (k == "pathStyle") TRY_VOID(read_into(k, x, s.path_style));
  else if (k == "groupId") TRY_VOID(read_into(k, x, s.group_id));
  else if (k == "color") TRY_VOID(read_into(k, x, s.color));
  else if (k == "options") TRY_VOID(read_into(k, x, s.options));
  else return false;
  return true;
}

}  // namespace

// The page sends the settings as a ProfileInput: its texts name that record.
std::expected<model::ProfileSettings, std::string> JsonCodec<model::ProfileSettings>::read(const Json& v) {
  TRY_VOID(expect_object(v, "ProfileInput"));
  model::ProfileSettings s;
  bool have_name = false, have_auth = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    // A bad value leaves the function here with its error text; false only skips the member, so an
    // "id" sent along with the settings is ignored.
    if (TRY(read_settings_member(k, it.value(), s))) {
      have_name = have_name || k == "name";
      have_auth = have_auth || k == "auth";
    }
  }
  // Name and auth are the only required settings; the rest fall back to the defaults of the
  // record.
  if (!have_name) return std::unexpected(missing_field("name"));
  if (!have_auth) return std::unexpected(missing_field("auth"));
  return s;
}

std::expected<Profile, std::string> JsonCodec<Profile>::read(const Json& v) {
  TRY_VOID(expect_object(v, "Profile"));
  Profile p;
  bool have_id = false, have_name = false, have_auth = false, have_created = false,
       have_updated = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const Json& x = it.value();
    // The profile itself is passed as the settings, so the shared members are stored directly in
    // it and nothing has to be copied over afterwards.
    if (TRY(read_settings_member(k, x, p))) {
      have_name = have_name || k == "name";
      have_auth = have_auth || k == "auth";
    } else if (k == "id") {
      TRY_VOID(read_into(k, x, p.id));
      have_id = true;
    } else if (k == "sortOrder") {
      // "sortOrder" and "credentialHint" have no flag: a record without them is accepted and keeps
      // the defaults.
      TRY_VOID(read_into(k, x, p.sort_order));
    } else if (k == "credentialHint") {
      TRY_VOID(read_into(k, x, p.credential_hint));
    } else if (k == "createdAt") {
      TRY_VOID(read_into(k, x, p.created_at));
      have_created = true;
    } else if (k == "updatedAt") {
      TRY_VOID(read_into(k, x, p.updated_at));
      have_updated = true;
    }
  }
  // The order of these checks decides which name is reported when several are missing: for {} it
  // is "id".
  if (!have_id) return std::unexpected(missing_field("id"));
  if (!have_name) return std::unexpected(missing_field("name"));
  if (!have_auth) return std::unexpected(missing_field("auth"));
  if (!have_created) return std::unexpected(missing_field("createdAt"));
  if (!have_updated) return std::unexpected(missing_field("updatedAt"));
  return p;
}

Json JsonCodec<Profile>::write(const Profile& v) {
  // The id and settings come from the shared helper; only the members that belong to a stored
  // profile are added here.
  Json o = profile_leading_fields(v.id, v);
  o["sortOrder"] = v.sort_order;
  o["credentialHint"] = json_write(v.credential_hint);
  o["createdAt"] = json_write(v.created_at);
  o["updatedAt"] = json_write(v.updated_at);
  return o;
}

// ---- Group ----

Json JsonCodec<Group>::write(const Group& v) {
  Json o = Json::object();
  o["id"] = json_write(v.id);
  o["name"] = v.name;
  o["sortOrder"] = v.sort_order;
  o["collapsed"] = v.collapsed;
  return o;
}

// ---- Shapes ----

Json JsonShape<ChecksumMode>::shape() { return shape::enumeration(kChecksumModes); }

// The names repeat those of the codec above by hand, so a member added there has to be added here
// too.
Json JsonShape<ConnectionOptions>::shape() {
  return shape::record("ConnectionOptions", {{"allowInsecureHttp", "boolean"},
                                             {"checksumMode", json_shape<ChecksumMode>()},
                                             {"connectTimeoutSecs", "integer"},
                                             {"maxAttempts", "integer"},
                                             {"fixedRegion", "boolean"}});
}

Json JsonShape<CredentialHint>::shape() {
  return shape::record("CredentialHint", {{"accessKeyIdHint", "string"}, {"hasSessionToken", "boolean"}});
}

// One flat record covers the four kinds. profileName is optional because only "aws-cli-profile" is
// written with it.
Json JsonShape<AssumeRoleSource>::shape() {
  return shape::record("AssumeRoleSource",
                       {{"type", shape::enumeration(kSourceTags)}, {"profileName", shape::optional("string")}});
}

// Describes the union of the members of all kinds. Optional means that other kinds leave the
// member out; nullable means that its own kind may write null. expiresAt is both: absent for
// "static", and possibly null for "temporary".
Json JsonShape<AuthConfig>::shape() {
  return shape::record("AuthConfig", {{"type", shape::enumeration(kAuthTags)},
                                      {"expiresAt", shape::optional(shape::nullable("time"))},
                                      {"profileName", shape::optional("string")},
                                      {"roleArn", shape::optional("string")},
                                      {"externalId", shape::optional(shape::nullable("string"))},
                                      {"sessionName", shape::optional(shape::nullable("string"))},
                                      {"durationSeconds", shape::optional(shape::nullable("integer"))},
                                      {"source", shape::optional(json_shape<AssumeRoleSource>())}});
}

// Describes what the writer produces, not the least the reader accepts: sortOrder may be missing
// on input, yet it is not optional here because it is written each time.
Json JsonShape<Profile>::shape() {
  return shape::record("Profile", {{"id", "uuid"},
                                   {"name", "string"},
                                   {"region", shape::nullable("string")},
                                   {"endpoint", shape::nullable("string")},
                                   {"auth", json_shape<AuthConfig>()},
                                   {"defaultBucket", shape::nullable("string")},
                                   {"defaultPrefix", shape::nullable("string")},
                                   {"pathStyle", "boolean"},
                                   {"groupId", shape::nullable("uuid")},
                                   {"color", shape::nullable("string")},
                                   {"options", json_shape<ConnectionOptions>()},
                                   {"sortOrder", "integer"},
                                   {"credentialHint", shape::nullable(json_shape<CredentialHint>())},
                                   {"createdAt", "time"},
                                   {"updatedAt", "time"}});
}

Json JsonShape<Group>::shape() {
  return shape::record("Group", {{"id", "uuid"}, {"name", "string"}, {"sortOrder", "integer"}, {"collapsed", "boolean"}});
}

}  // namespace ostrel

namespace ostrel::model {

// Takes the id apart from the settings because ProfileSettings is also read without one. The
// Profile writer starts from this object, so a member renamed here changes written profiles and
// must be renamed in read_settings_member as well.
Json profile_leading_fields(const Uuid& id, const ProfileSettings& p) {
  Json o = Json::object();
  o["id"] = json_write(id);
  o["name"] = p.name;
  o["region"] = json_write(p.region);
  o["endpoint"] = json_write(p.endpoint);
  o["auth"] = json_write(p.auth);
  o["defaultBucket"] = json_write(p.default_bucket);
  o["defaultPrefix"] = json_write(p.default_prefix);
  o["pathStyle"] = p.path_style;
  o["groupId"] = json_write(p.group_id);
  o["color"] = json_write(p.color);
  o["options"] = json_write(p.options);
  return o;
}

// Text that is no valid JSON record and a record with wrong members both come back as an error
// text, so the caller has one failure path.
std::expected<Profile, std::string> parse_profile_json(std::string_view text) {
  auto v = TRY(parse_record_text(text));
  return JsonCodec<Profile>::read(v);
}

std::string write_profile(const Profile& profile) { return json_dump(json_write(profile)); }

}  // namespace ostrel::model
