/*
 * Converts a portable document between its structs and JSON text or trees, and builds one from the
 * data picked for an export. On the way out, the envelope is assembled as a Json tree, and the
 * credentials are appended as text afterwards and only in the compact form. On the way in, each
 * record has a key table, a parallel table of required flags and a callback that read_record runs
 * with a key's index, so table order and switch cases must change together. Readers nest from the
 * envelope down to single values and pass the first error text up unchanged. No state outlives a
 * call.
 */
#include "profiles/portable.hpp"

#include <unordered_set>

#include "core/json.hpp"
#include "profiles/input.hpp"

namespace ostrel::profiles {

using storage::PortableFavorite;
using storage::PortablePreferences;
using storage::ThemePreference;
using storage::TransferSettings;
using storage::UiSettings;

using model::append_json_string;
using model::AssumeRoleSource;
using model::AuthConfig;
using model::ChecksumMode;
using model::ConnectionOptions;
using model::Profile;
using model::profile_leading_fields;
using model::SecretMaterial;

using core::json_dump;
using core::json_dump_pretty;

namespace {

// ---- writing ----

Json portable_profile_value(const PortableProfile& p) {
  // The members a profile shares with its other JSON forms come from profile_leading_fields;
  // createdAt is added afterwards, which matches its last place in kProfileKeys.
  Json o = profile_leading_fields(p.id, p);
  o["createdAt"] = json_write(p.created_at);
  return o;
}

// Unlike the envelope, which leaves absent members out, an unset entry here is written as null.
// read_preferences takes null as unset, so the difference between "not exported" and a default
// value survives a round trip.
Json preferences_value(const PortablePreferences& p) {
  Json o = Json::object();
  o["theme"] = p.theme ? json_write(*p.theme) : Json(nullptr);
  o["transfers"] = p.transfers ? json_write(*p.transfers) : Json(nullptr);
  o["ui"] = p.ui ? json_write(*p.ui) : Json(nullptr);
  return o;
}

// Everything but the credentials, in declared order.
Json envelope_value(const PortableDocument& doc) {
  // The tree is dumped to an ordinary std::string by both writers, so key texts must stay out of
  // it; write_compact_document adds them separately.
  Json o = Json::object();
  o["format"] = doc.format;
  o["schemaVersion"] = doc.schema_version;
  o["exportedAt"] = json_write(doc.exported_at);
  // A member may be left out only if kEnvelopeRequired marks it false. That is why app, groups,
  // favorites and preferences are conditional here, while profiles is written even when the list
  // is empty.
  if (doc.app) {
    Json a = Json::object();
    a["name"] = doc.app->name;
    a["version"] = doc.app->version;
    o["app"] = std::move(a);
  }
  Json profiles = Json::array();
  for (const auto& p : doc.profiles) profiles.push_back(portable_profile_value(p));
  o["profiles"] = std::move(profiles);
  // Leaving out an empty list loses nothing: on reading, a missing groups member leaves the vector
  // empty, as it started.
  if (!doc.groups.empty()) {
    Json groups = Json::array();
    for (const auto& g : doc.groups) {
      Json x = Json::object();
      x["id"] = json_write(g.id);
      x["name"] = g.name;
      x["sortOrder"] = g.sort_order;
      groups.push_back(std::move(x));
    }
    o["groups"] = std::move(groups);
  }
  if (!doc.favorites.empty()) {
    Json favorites = Json::array();
    for (const auto& f : doc.favorites) {
      Json x = Json::object();
      x["profileId"] = json_write(f.profile_id);
      x["bucket"] = f.bucket;
      x["prefix"] = f.prefix;
      x["label"] = json_write(f.label);
      favorites.push_back(std::move(x));
    }
    o["favorites"] = std::move(favorites);
  }
  if (doc.preferences) o["preferences"] = preferences_value(*doc.preferences);
  return o;
}

// Emits one object member without surrounding braces or a leading comma; the caller must supply
// both. The JSON is written by hand so that the keys go from one SecretString to another without
// entering a Json tree or a std::string.
void append_credentials(SecretString& out, const std::vector<PortableCredential>& list) {
  out.append("\"credentials\":[");
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& c = list[i];
    if (i) out.append(",");
    // The id needs no escaping, since the text form of a UUID has no quotes or backslashes. The
    // key texts can hold any character and therefore go through append_json_string.
    out.append("{\"profileId\":\"");
    out.append(c.profile_id.to_string());
    out.append("\",\"accessKeyId\":");
    append_json_string(out, c.access_key_id.view());
    out.append(",\"secretAccessKey\":");
    append_json_string(out, c.secret_access_key.view());
    // A missing token is left out, not written as null; read_credential accepts either form.
    if (c.session_token) {
      out.append(",\"sessionToken\":");
      append_json_string(out, c.session_token->view());
    }
    out.append("}");
  }
  out.append("]");
}

// ---- reading ----

using Field = std::function<ReadResult(std::size_t, const ImportJson&)>;

// Runs the reader and stores its value only on success, so out keeps its earlier value when
// reading fails. T need not be the reader's exact result type: a SecretString can be assigned to a
// std::optional<SecretString>, as read_credential does for the token.
template <class T, class F>
ReadResult assign(T& out, F&& reader) {
  auto r = reader();
  if (!r) return std::unexpected(std::move(r).error());
  out = std::move(*r);
  return {};
}

// The first element that fails ends the read with its error, and the elements read so far are
// dropped; callers get the whole list or none of it. An empty array is a valid, empty list, but
// null is an error.
template <class T, class F>
std::expected<std::vector<T>, std::string> read_list(const ImportJson& v, F&& element) {
  if (!v.is_array()) return std::unexpected(bad_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto r = element(e);
    if (!r) return std::unexpected(std::move(r).error());
    out.push_back(std::move(*r));
  }
  return out;
}

// The two layers mean different things: the outer one carries a read error, the inner one tells
// null from a value. Null is thus a success holding an empty optional, and a malformed UUID is
// still reported.
std::expected<std::optional<Uuid>, std::string> read_optional_uuid(const ImportJson& v) {
  if (v.is_null()) return std::optional<Uuid>{};
  auto u = read_uuid(v);
  if (!u) return std::unexpected(std::move(u).error());
  return std::optional<Uuid>(*u);
}

// Null means no timestamp, as in read_optional_uuid; any other value must pass read_timestamp.
std::expected<std::optional<SysTime>, std::string> read_optional_timestamp(const ImportJson& v) {
  if (v.is_null()) return std::optional<SysTime>{};
  auto t = read_timestamp(v);
  if (!t) return std::unexpected(std::move(t).error());
  return std::optional<SysTime>(*t);
}

// Null means unset, which is distinct from the number 0.
std::expected<std::optional<std::uint32_t>, std::string> read_optional_u32(const ImportJson& v) {
  if (v.is_null()) return std::optional<std::uint32_t>{};
  auto n = read_u32(v);
  if (!n) return std::unexpected(std::move(n).error());
  return std::optional<std::uint32_t>(*n);
}

// The type is checked first because json_string_view is meant for strings. The text then goes
// straight into a SecretString, with no std::string in between.
std::expected<SecretString, std::string> read_secret_text(const ImportJson& v) {
  if (!v.is_string()) return std::unexpected(bad_type(v, "a string"));
  return SecretString(json_string_view(v));
}

// The position of a name is the kind number that read_auth switches on: "sso" is 3, "assume-role"
// is 5. Reordering the list without changing those cases would build the wrong alternative.
constexpr std::array<std::string_view, 7> kAuthKinds = {
    "static", "temporary", "aws-cli-profile", "sso", "environment", "assume-role", "default-chain"};
// Numbered separately from kAuthKinds: "static" is 3 here but 0 there, so a kind index has meaning
// only with the list it was looked up in.
constexpr std::array<std::string_view, 4> kSourceKinds = {"default-chain", "environment", "aws-cli-profile",
                                                          "static"};

// A tagged value: the kind's index and its fields as a record (an object holding "type", or the
// array after its first element).
struct TaggedValue {
  // Below the size of the list given to read_tag, so a switch may let its default case stand for
  // the remaining indices.
  std::size_t kind;
  // In the object form this is a copy of the whole object, "type" included, so read_record is
  // handed one member that the key tables do not name.
  ImportJson fields;
};

// Splits a tagged value into kind and fields, from either of two forms. With kAuthKinds,
// {"type":"sso","profileName":"dev"} gives kind 3 and the same object, while ["sso","dev"] gives
// kind 3 and the fields ["dev"]. Anything else, null included, is a type error built from
// expected.
std::expected<TaggedValue, std::string> read_tag(const ImportJson& v, std::string_view expected,
                                                 std::span<const std::string_view> kinds) {
  auto kind_of = [&](const ImportJson& t) -> std::expected<std::size_t, std::string> {
    if (!t.is_string()) return std::unexpected(bad_type(t, "variant identifier"));
    auto name = json_string_view(t);
    // The comparison is exact, so a name in another case or with added spaces is an unknown
    // variant.
    for (std::size_t i = 0; i < kinds.size(); ++i)
      if (kinds[i] == name) return i;
    return std::unexpected(unknown_variant_text(name, kinds));
  };
  if (v.is_object()) {
    auto it = v.find("type");
    if (it == v.end()) return std::unexpected(absent_field("type"));
    auto k = kind_of(*it);
    if (!k) return std::unexpected(std::move(k).error());
    return TaggedValue{*k, v};
  }
  if (v.is_array()) {
    // This has to come before v[0] is read, as an empty array has no first element to hold the
    // kind.
    if (v.empty()) return std::unexpected(bad_length(0, expected));
    auto k = kind_of(v[0]);
    if (!k) return std::unexpected(std::move(k).error());
    // Dropping the kind shifts the rest to start at 0, so positions line up with the key table: in
    // ["assume-role", arn], the role ARN becomes element 0, the index of "roleArn".
    ImportJson rest = ImportJson::array();
    for (std::size_t i = 1; i < v.size(); ++i) rest.push_back(v[i]);
    return TaggedValue{*k, std::move(rest)};
  }
  return std::unexpected(bad_type(v, expected));
}

// Shared by the three kinds whose only field is a profile name: the two AwsCliProfile alternatives
// and Sso.
constexpr std::array<std::string_view, 1> kNameKeys = {"profileName"};
constexpr std::array<bool, 1> kNameRequired = {true};

// The callback ignores its index because the table has a single key. Callers differ only in the
// record name they pass and in the type they wrap around the returned text.
std::expected<std::string, std::string> read_profile_name_fields(const ImportJson& fields, std::string_view record) {
  std::string name;
  auto r = read_record(fields, {record, kNameKeys, kNameRequired},
                       [&](std::size_t, const ImportJson& x) { return assign(name, [&] { return read_text(x); }); });
  if (!r) return std::unexpected(std::move(r).error());
  return name;
}

// The length reported adds back the kind that read_tag removed: ["environment", 1] arrives here as
// a one-element array and is reported as length 2.
ReadResult read_no_fields(const ImportJson& fields, std::string_view record) {
  // Kinds without fields ignore every member; in the array form nothing may follow the kind.
  if (fields.is_array() && !fields.empty())
    return std::unexpected(bad_length(fields.size() + 1, std::string("variant ") + std::string(record)));
  return {};
}

// Assume-role is not among kSourceKinds, so a source can't hold another source and the reading
// doesn't recurse. The Static source carries no keys itself.
std::expected<AssumeRoleSource, std::string> read_source(const ImportJson& v) {
  auto t = read_tag(v, "internally tagged enum AssumeRoleSource", kSourceKinds);
  if (!t) return std::unexpected(std::move(t).error());
  switch (t->kind) {
    case 0: if (auto r = read_no_fields(t->fields, "AssumeRoleSource::DefaultChain"); !r) return std::unexpected(r.error());
      return AssumeRoleSource{AssumeRoleSource::DefaultChain{}};
    case 1: if (auto r = read_no_fields(t->fields, "AssumeRoleSource::Environment"); !r) return std::unexpected(r.error());
      return AssumeRoleSource{AssumeRoleSource::Environment{}};
    case 2: {
      auto name = read_profile_name_fields(t->fields, "AssumeRoleSource::AwsCliProfile");
      if (!name) return std::unexpected(std::move(name).error());
      return AssumeRoleSource{AssumeRoleSource::AwsCliProfile{std::move(*name)}};
    }
    // Reached for index 3 only, because read_tag returns an index below the four entries of
    // kSourceKinds. A fifth name added to the list would end up here until it gets its own case.
    default: if (auto r = read_no_fields(t->fields, "AssumeRoleSource::Static"); !r) return std::unexpected(r.error());
      return AssumeRoleSource{AssumeRoleSource::Static{}};
  }
}

constexpr std::array<std::string_view, 1> kTemporaryKeys = {"expiresAt"};
constexpr std::array<bool, 1> kTemporaryRequired = {false};
// The order sets both the callback index and the place of each value in the array form, so a new
// key belongs at the end, with its flag at the same place in kAssumeRequired.
constexpr std::array<std::string_view, 5> kAssumeKeys = {"roleArn", "externalId", "sessionName", "durationSeconds",
                                                         "source"};
// Only roleArn and source must be present.
constexpr std::array<bool, 5> kAssumeRequired = {true, false, false, false, true};

// Kinds with fields have their own cases (1, 2, 3 and 5); the field-less kinds 0, 4 and 6 share
// the default branch.
std::expected<AuthConfig, std::string> read_auth(const ImportJson& v) {
  auto t = read_tag(v, "internally tagged enum AuthConfig", kAuthKinds);
  if (!t) return std::unexpected(std::move(t).error());
  // Refers into t, which lives until the function returns, so the record callbacks can use it
  // without another copy.
  const ImportJson& f = t->fields;
  switch (t->kind) {
    case 1: {
      AuthConfig::Temporary k;
      auto r = read_record(f, {"AuthConfig::Temporary", kTemporaryKeys, kTemporaryRequired},
                           [&](std::size_t, const ImportJson& x) {
                             return assign(k.expires_at, [&] { return read_optional_timestamp(x); });
                           });
      if (!r) return std::unexpected(r.error());
      return AuthConfig{std::move(k)};
    }
    case 2:
    case 3: {
      // Both kinds have the same single field, so one read serves both, and the kind number then
      // picks the alternative.
      auto name = read_profile_name_fields(f, t->kind == 2 ? "AuthConfig::AwsCliProfile" : "AuthConfig::Sso");
      if (!name) return std::unexpected(std::move(name).error());
      if (t->kind == 2) return AuthConfig{AuthConfig::AwsCliProfile{std::move(*name)}};
      return AuthConfig{AuthConfig::Sso{std::move(*name)}};
    }
    case 5: {
      AuthConfig::AssumeRole k;
      auto r = read_record(f, {"AuthConfig::AssumeRole", kAssumeKeys, kAssumeRequired},
                           [&](std::size_t i, const ImportJson& x) -> ReadResult {
                             switch (i) {
                               case 0: return assign(k.role_arn, [&] { return read_text(x); });
                               case 1: return assign(k.external_id, [&] { return read_optional_text(x); });
                               case 2: return assign(k.session_name, [&] { return read_optional_text(x); });
                               case 3: return assign(k.duration_seconds, [&] { return read_optional_u32(x); });
                               // Index 4, "source", is itself a tagged value; an error inside it
                               // surfaces as the error of the whole auth value.
                               default: return assign(k.source, [&] { return read_source(x); });
                             }
                           });
      if (!r) return std::unexpected(r.error());
      return AuthConfig{std::move(k)};
    }
    default: {
      // Runs before the kind is told apart, so extra elements after the kind in the array form
      // fail for all three kinds alike. After the tests for 0 and 4, only 6, "default-chain", is
      // left.
      if (auto r = read_no_fields(f, "AuthConfig"); !r) return std::unexpected(r.error());
      if (t->kind == 0) return AuthConfig{AuthConfig::Static{}};
      if (t->kind == 4) return AuthConfig{AuthConfig::Environment{}};
      return AuthConfig{AuthConfig::DefaultChain{}};
    }
  }
}

// The index found is cast directly to ChecksumMode, so the enumerators must be numbered from 0 in
// this order.
constexpr std::array<std::string_view, 3> kChecksumNames = {"auto", "when-supported", "when-required"};
constexpr std::array<std::string_view, 5> kOptionKeys = {"allowInsecureHttp", "checksumMode", "connectTimeoutSecs",
                                                         "maxAttempts", "fixedRegion"};
// With no key required, an empty object is valid and yields the initial values of
// ConnectionOptions.
constexpr std::array<bool, 5> kOptionRequired = {false, false, false, false, false};

std::expected<ConnectionOptions, std::string> read_options(const ImportJson& v) {
  ConnectionOptions o;
  auto r = read_record(v, {"ConnectionOptions", kOptionKeys, kOptionRequired},
                       [&](std::size_t i, const ImportJson& x) -> ReadResult {
                         switch (i) {
                           case 0: return assign(o.allow_insecure_http, [&] { return read_bool(x); });
                           case 1: {
                             auto m = read_variant(x, kChecksumNames);
                             // An unknown name returns before the assignment, so the index is cast
                             // only when it is valid. These are the same steps as read_enum_into,
                             // which is declared further down.
                             if (!m) return std::unexpected(m.error());
                             o.checksum_mode = static_cast<ChecksumMode>(*m);
                             return {};
                           }
                           case 2: return assign(o.connect_timeout_secs, [&] { return read_u32(x); });
                           case 3: return assign(o.max_attempts, [&] { return read_u32(x); });
                           default: return assign(o.fixed_region, [&] { return read_bool(x); });
                         }
                       });
  if (!r) return std::unexpected(r.error());
  return o;
}

// Adding a key takes three matching changes: the name here, its flag in kProfileRequired and a
// case in read_profile. The default case there stands for the last index, 11, so a key added after
// "createdAt" also needs "createdAt" to get a case of its own.
constexpr std::array<std::string_view, 12> kProfileKeys = {
    "id", "name", "region", "endpoint", "auth", "defaultBucket", "defaultPrefix", "pathStyle", "groupId", "color",
    "options", "createdAt"};
// The required entries are 0, 1 and 4: id, name and auth.
constexpr std::array<bool, 12> kProfileRequired = {true, true, false, false, true, false,
                                                   false, false, false, false, false, false};

// Fields whose key is left out keep the initial values of PortableProfile. The values are only
// parsed: groupId is not looked up in the document's groups.
std::expected<PortableProfile, std::string> read_profile(const ImportJson& v) {
  PortableProfile p;
  auto r = read_record(v, {"PortableProfile", kProfileKeys, kProfileRequired},
                       [&](std::size_t i, const ImportJson& x) -> ReadResult {
                         switch (i) {
                           case 0: return assign(p.id, [&] { return read_uuid(x); });
                           case 1: return assign(p.name, [&] { return read_text(x); });
                           case 2: return assign(p.region, [&] { return read_optional_text(x); });
                           case 3: return assign(p.endpoint, [&] { return read_optional_text(x); });
                           case 4: return assign(p.auth, [&] { return read_auth(x); });
                           case 5: return assign(p.default_bucket, [&] { return read_optional_text(x); });
                           case 6: return assign(p.default_prefix, [&] { return read_optional_text(x); });
                           case 7: return assign(p.path_style, [&] { return read_bool(x); });
                           case 8: return assign(p.group_id, [&] { return read_optional_uuid(x); });
                           case 9: return assign(p.color, [&] { return read_optional_text(x); });
                           case 10: return assign(p.options, [&] { return read_options(x); });
                           default: return assign(p.created_at, [&] { return read_optional_timestamp(x); });
                         }
                       });
  if (!r) return std::unexpected(r.error());
  return p;
}

constexpr std::array<std::string_view, 4> kCredentialKeys = {"profileId", "accessKeyId", "secretAccessKey",
                                                             "sessionToken"};
// An entry without a session token is complete; the id and both key texts must be present.
constexpr std::array<bool, 4> kCredentialRequired = {true, true, true, false};

std::expected<PortableCredential, std::string> read_credential(const ImportJson& v) {
  PortableCredential c;
  auto r = read_record(v, {"PortableCredential", kCredentialKeys, kCredentialRequired},
                       [&](std::size_t i, const ImportJson& x) -> ReadResult {
                         switch (i) {
                           case 0: return assign(c.profile_id, [&] { return read_uuid(x); });
                           case 1: return assign(c.access_key_id, [&] { return read_secret_text(x); });
                           case 2: return assign(c.secret_access_key, [&] { return read_secret_text(x); });
                           default:
                             // Null has to be caught here because read_secret_text accepts strings
                             // only. It ends in the same state as a missing key: no token.
                             if (x.is_null()) {
                               c.session_token.reset();
                               return {};
                             }
                             return assign(c.session_token, [&] { return read_secret_text(x); });
                         }
                       });
  if (!r) return std::unexpected(r.error());
  return c;
}

constexpr std::array<std::string_view, 3> kGroupKeys = {"id", "name", "sortOrder"};
// A group without sortOrder keeps the initial 0 of PortableGroup.
constexpr std::array<bool, 3> kGroupRequired = {true, true, false};

std::expected<PortableGroup, std::string> read_group(const ImportJson& v) {
  PortableGroup g;
  auto r = read_record(v, {"PortableGroup", kGroupKeys, kGroupRequired},
                       [&](std::size_t i, const ImportJson& x) -> ReadResult {
                         if (i == 0) return assign(g.id, [&] { return read_uuid(x); });
                         if (i == 1) return assign(g.name, [&] { return read_text(x); });
                         return assign(g.sort_order, [&] { return read_i64(x); });
                       });
  if (!r) return std::unexpected(r.error());
  return g;
}

constexpr std::array<std::string_view, 4> kFavoriteKeys = {"profileId", "bucket", "prefix", "label"};
// A favorite needs only its profile and bucket; without a prefix the field keeps its initial
// value.
constexpr std::array<bool, 4> kFavoriteRequired = {true, true, false, false};

std::expected<PortableFavorite, std::string> read_favorite(const ImportJson& v) {
  PortableFavorite f;
  auto r = read_record(v, {"PortableFavorite", kFavoriteKeys, kFavoriteRequired},
                       [&](std::size_t i, const ImportJson& x) -> ReadResult {
                         if (i == 0) return assign(f.profile_id, [&] { return read_uuid(x); });
                         if (i == 1) return assign(f.bucket, [&] { return read_text(x); });
                         if (i == 2) return assign(f.prefix, [&] { return read_text(x); });
                         return assign(f.label, [&] { return read_optional_text(x); });
                       });
  if (!r) return std::unexpected(r.error());
  return f;
}

constexpr std::array<std::string_view, 2> kStampKeys = {"name", "version"};
constexpr std::array<bool, 2> kStampRequired = {true, true};

// Null and a missing key both mean no stamp, but once an object is given, name and version must
// both be there.
std::expected<std::optional<AppStamp>, std::string> read_stamp(const ImportJson& v) {
  if (v.is_null()) return std::optional<AppStamp>{};
  AppStamp a;
  auto r = read_record(v, {"AppStamp", kStampKeys, kStampRequired},
                       [&](std::size_t i, const ImportJson& x) -> ReadResult {
                         // The conditional yields a reference to the chosen member, so assign
                         // writes directly into a; index 1 is the only other one in the table.
                         return assign(i == 0 ? a.name : a.version, [&] { return read_text(x); });
                       });
  if (!r) return std::unexpected(r.error());
  return std::optional<AppStamp>(std::move(a));
}

// This list and the three after it are read through read_enum_into, which casts positions to
// enumerators; their order is part of the mapping.
constexpr std::array<std::string_view, 3> kThemeNames = {"system", "light", "dark"};
constexpr std::array<std::string_view, 4> kLocalNames = {"ask", "rename", "overwrite", "skip"};
// Not a prefix of kLocalNames: "overwrite" is 1 here and 2 there, so using one list for the
// other's enum would select a different action without an error.
constexpr std::array<std::string_view, 3> kRemoteNames = {"ask", "overwrite", "skip"};
constexpr std::array<std::string_view, 2> kViewNames = {"list", "grid"};
constexpr std::array<std::string_view, 8> kTransferKeys = {"concurrency", "multipartThresholdMib", "partSizeMib",
                                                           "partConcurrency", "maxRetries", "localConflict",
                                                           "remoteConflict", "ignoreSystemFiles"};
// Empty braces set all entries to false, so every key may be left out; the same goes for
// kUiRequired and kPreferenceRequired.
constexpr std::array<bool, 8> kTransferRequired = {};
constexpr std::array<std::string_view, 5> kUiKeys = {"viewMode", "transferPanelOpen", "showStorageClass",
                                                     "showCheckboxes", "sidebarWidth"};
constexpr std::array<bool, 5> kUiRequired = {};
constexpr std::array<std::string_view, 3> kPreferenceKeys = {"theme", "transfers", "ui"};
constexpr std::array<bool, 3> kPreferenceRequired = {};

// Relies on E being numbered from 0 in the order of names: "rename" in kLocalNames gives 1 and
// becomes the enumerator with value 1. On an unknown name, out is left as it was.
template <class E, std::size_t N>
ReadResult read_enum_into(E& out, const ImportJson& x, const std::array<std::string_view, N>& names) {
  auto i = read_variant(x, names);
  if (!i) return std::unexpected(i.error());
  out = static_cast<E>(*i);
  return {};
}

// Settings missing from the input keep the initial values of TransferSettings. Numbers are held to
// what read_u32 accepts, and no limits specific to a setting are applied here.
std::expected<TransferSettings, std::string> read_transfers(const ImportJson& v) {
  TransferSettings t;
  auto r = read_record(v, {"TransferSettings", kTransferKeys, kTransferRequired},
                       [&](std::size_t i, const ImportJson& x) -> ReadResult {
                         switch (i) {
                           case 0: return assign(t.concurrency, [&] { return read_u32(x); });
                           case 1: return assign(t.multipart_threshold_mib, [&] { return read_u32(x); });
                           case 2: return assign(t.part_size_mib, [&] { return read_u32(x); });
                           case 3: return assign(t.part_concurrency, [&] { return read_u32(x); });
                           case 4: return assign(t.max_retries, [&] { return read_u32(x); });
                           case 5: return read_enum_into(t.local_conflict, x, kLocalNames);
                           case 6: return read_enum_into(t.remote_conflict, x, kRemoteNames);
                           default: return assign(t.ignore_system_files, [&] { return read_bool(x); });
                         }
                       });
  if (!r) return std::unexpected(r.error());
  return t;
}

// As with the transfer settings, a partial object is filled up from the initial values of
// UiSettings, so the result doesn't show which keys were present.
std::expected<UiSettings, std::string> read_ui(const ImportJson& v) {
  UiSettings u;
  auto r = read_record(v, {"UiSettings", kUiKeys, kUiRequired}, [&](std::size_t i, const ImportJson& x) -> ReadResult {
    switch (i) {
      case 0: return read_enum_into(u.view_mode, x, kViewNames);
      case 1: return assign(u.transfer_panel_open, [&] { return read_bool(x); });
      case 2: return assign(u.show_storage_class, [&] { return read_bool(x); });
      case 3: return assign(u.show_checkboxes, [&] { return read_bool(x); });
      default: return assign(u.sidebar_width, [&] { return read_u32(x); });
    }
  });
  if (!r) return std::unexpected(r.error());
  return u;
}

// Null for the whole value gives no preferences, while null for one entry leaves just that entry
// unset: {"theme":"dark","transfers":null} gives preferences with a theme and neither transfers
// nor ui.
std::expected<std::optional<PortablePreferences>, std::string> read_preferences(const ImportJson& v) {
  if (v.is_null()) return std::optional<PortablePreferences>{};
  PortablePreferences p;
  auto r = read_record(v, {"PortablePreferences", kPreferenceKeys, kPreferenceRequired},
                       [&](std::size_t i, const ImportJson& x) -> ReadResult {
                         if (x.is_null()) return {};  // absent entry
                         if (i == 0) {
                           // Read into a local because p.theme is an optional, and read_enum_into
                           // needs the plain enum type as the target of its cast.
                           ThemePreference t{};
                           TRY_VOID(read_enum_into(t, x, kThemeNames));
                           p.theme = t;
                           return {};
                         }
                         if (i == 1) return assign(p.transfers, [&] { return read_transfers(x); });
                         return assign(p.ui, [&] { return read_ui(x); });
                       });
  if (!r) return std::unexpected(r.error());
  return std::optional<PortablePreferences>(std::move(p));
}

constexpr std::array<std::string_view, 9> kEnvelopeKeys = {"format", "schemaVersion", "exportedAt",
                                                           "app", "profiles", "groups",
                                                           "favorites", "preferences", "credentials"};
// Required are format, schemaVersion, exportedAt and profiles, the four members that
// envelope_value writes unconditionally besides the app stamp, which is optional.
constexpr std::array<bool, 9> kEnvelopeRequired = {true, true, true, false, true, false, false, false, false};

}  // namespace

PortableProfile portable_profile_from_profile(const Profile& p) {
  PortableProfile out;
  // Assigns only the ProfileSettings part of both objects, so a setting added to that base is
  // carried along without a change here. The id and creation time lie outside the base and are
  // copied one by one.
  static_cast<model::ProfileSettings&>(out) = p;
  out.id = p.id;
  out.created_at = p.created_at;
  return out;
}

// Copies the keys and leaves the source as it was; a missing session token stays missing rather
// than turning into an empty text. portable_credential_keys is the inverse, except that it drops
// the profile id.
PortableCredential portable_credential_from_secret(const Uuid& profile_id, const SecretMaterial& keys) {
  PortableCredential c;
  c.profile_id = profile_id;
  c.access_key_id = keys.access_key_id;
  c.secret_access_key = keys.secret_access_key;
  if (keys.session_token) c.session_token = *keys.session_token;
  return c;
}

SecretMaterial portable_credential_keys(const PortableCredential& c) {
  std::optional<SecretString> token;
  if (c.session_token) token = *c.session_token;
  return SecretMaterial(c.access_key_id, c.secret_access_key, std::move(token));
}

// Leaves doc.credentials empty for either format; a caller that wants keys in the document adds
// them before calling write_compact_document.
PortableDocument build_portable_document(std::string_view format, const ExportSelection& selection) {
  PortableDocument doc;
  doc.format = std::string(format);
  doc.schema_version = 1;
  doc.exported_at = now_utc();
  doc.app = AppStamp{std::string(kAppName), std::string(kAppVersion)};
  // Ids of the groups that the chosen profiles belong to. With two profiles in group A and none in
  // B, the set holds A once and only A is exported.
  std::unordered_set<Uuid> used;
  doc.profiles.reserve(selection.profiles.size());
  for (const auto& p : selection.profiles) {
    doc.profiles.push_back(portable_profile_from_profile(p));
    if (p.group_id) used.insert(*p.group_id);
  }
  // Walking the selection's groups, not the set, keeps their given order, since an unordered_set
  // has none. A group id that matches no stored group adds nothing.
  for (const auto& g : selection.groups)
    if (used.contains(g.id)) doc.groups.push_back(PortableGroup{g.id, g.name, g.sort_order});
  doc.favorites = selection.favorites;
  doc.preferences = selection.preferences;
  return doc;
}

std::string write_pretty_document(const PortableDocument& doc) {
  // The plain file never carries keys.
  std::string out = json_dump_pretty(envelope_value(doc), 2);
  out.push_back('\n');
  return out;
}

SecretString write_compact_document(const PortableDocument& doc) {
  std::string head = json_dump(envelope_value(doc));
  SecretString out;
  // Reserving up front keeps the key texts from moving between buffers as the output grows. The
  // size is an estimate of 256 bytes per credential: a head of 1000 bytes with 3 credentials
  // reserves 1768. Longer entries still fit, at the cost of a reallocation.
  out.storage().reserve(std::max<std::size_t>(128, head.size() + 256 * doc.credentials.size()));
  // Without credentials the head is already a complete object, and the member is left out instead
  // of being written as an empty list.
  if (doc.credentials.empty()) {
    out.append(head);
    return out;
  }
  // Reopens the finished object to add one more member: {"format":...} becomes
  // {"format":...,"credentials":[...]}. This relies on the dump ending exactly in the closing
  // brace, and the comma is valid because the envelope has members even when its lists are empty.
  out.append(std::string_view(head).substr(0, head.size() - 1));  // without the closing brace
  out.append(",");
  append_credentials(out, doc.credentials);
  out.append("}");
  return out;
}

// An error at any depth discards the whole document, so callers never see a partly filled one.
// Lists are not matched against each other: a profileId in favorites or credentials may name no
// profile in the document.
std::expected<PortableDocument, std::string> read_portable_document(const ImportJson& root) {
  PortableDocument doc;
  auto r = read_record(root, {"PortableDocument", kEnvelopeKeys, kEnvelopeRequired},
                       [&](std::size_t i, const ImportJson& x) -> ReadResult {
                         switch (i) {
                           case 0: return assign(doc.format, [&] { return read_text(x); });
                           // The version is stored, not compared; whether it is supported has to
                           // be decided before this call.
                           case 1: return assign(doc.schema_version, [&] { return read_u32(x); });
                           case 2: return assign(doc.exported_at, [&] { return read_timestamp(x); });
                           case 3: return assign(doc.app, [&] { return read_stamp(x); });
                           case 4: return assign(doc.profiles, [&] { return read_list<PortableProfile>(x, read_profile); });
                           // A missing groups, favorites or credentials member leaves an empty
                           // list, but an explicit null fails in read_list. That differs from app
                           // and preferences, where null counts as absent.
                           case 5: return assign(doc.groups, [&] { return read_list<PortableGroup>(x, read_group); });
                           case 6: return assign(doc.favorites, [&] { return read_list<PortableFavorite>(x, read_favorite); });
                           case 7: return assign(doc.preferences, [&] { return read_preferences(x); });
                           default:
                             return assign(doc.credentials, [&] { return read_list<PortableCredential>(x, read_credential); });
                         }
                       });
  if (!r) return std::unexpected(r.error());
  return doc;
}

}  // namespace ostrel::profiles
