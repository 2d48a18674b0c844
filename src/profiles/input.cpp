/*
 * Reads credential updates and group inputs from JSON objects, and describes the JSON shape of
 * these two and of the profile settings. Both readers walk the members in whatever order they
 * come, pass over keys they do not know and return an error as text. Whether a required member was
 * there is checked after the walk, once all of them have been seen.
 */
#include "profiles/input.hpp"

#include "core/record_json.hpp"

namespace ostrel {

using core::json_invalid_type;
using core::record_json::expect_object;
using core::record_json::in_field;
using core::record_json::missing_field;
using core::record_json::read_enum;
using core::record_json::read_into;
using model::SecretMaterial;
using profiles::CredentialUpdate;
using profiles::GroupInput;

std::expected<CredentialUpdate, std::string> JsonCodec<CredentialUpdate>::read(const Json& v) {
  if (!v.is_object())
    return std::unexpected(json_invalid_type(v, "internally tagged enum CredentialUpdate"));
  // The position in this list becomes the value of `action`: 0 for keep, 1 for replace, 2 for
  // clear. The switch below relies on that order, so both must change together.
  static constexpr std::array<std::string_view, 3> kActions = {"keep", "replace", "clear"};
  std::optional<std::size_t> action;
  const Json* creds = nullptr;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == "action") {
      auto a = read_enum<std::size_t>(it.value(), kActions);
      if (!a) return std::unexpected(in_field("action", a.error()));
      action = *a;
    } else if (it.key() == "credentials") {
      // Only remembered here, because the action that decides whether it is needed may come later
      // in the object.
      creds = &it.value();
    }
  }
  if (!action) return std::unexpected(missing_field("action"));
  switch (*action) {
    case 0: return CredentialUpdate{CredentialUpdate::Keep{}};
    case 2: return CredentialUpdate{CredentialUpdate::Clear{}};
    default: break;
  }
  // Only replace gets this far. With keep or clear a "credentials" member is never decoded, so
  // even a malformed one is no error there.
  if (creds == nullptr)
    return std::unexpected(missing_field("credentials") +
                           " in struct variant CredentialUpdate::Replace");
  auto keys = JsonCodec<SecretMaterial>::read(*creds);
  if (!keys) return std::unexpected(in_field("credentials", keys.error()));
  return CredentialUpdate{CredentialUpdate::Replace{std::move(*keys)}};
}

Json JsonShape<model::ProfileSettings>::shape() {
  // Only name and auth are not wrapped in `optional`; the other settings may be left out.
  return shape::record("ProfileInput", {{"name", "string"},
                                        {"region", shape::optional(shape::nullable("string"))},
                                        {"endpoint", shape::optional(shape::nullable("string"))},
                                        {"auth", json_shape<model::AuthConfig>()},
                                        {"defaultBucket", shape::optional(shape::nullable("string"))},
                                        {"defaultPrefix", shape::optional(shape::nullable("string"))},
                                        {"pathStyle", shape::optional("boolean")},
                                        {"groupId", shape::optional(shape::nullable("uuid"))},
                                        {"color", shape::optional(shape::nullable("string"))},
                                        {"options", shape::optional(json_shape<model::ConnectionOptions>())}});
}

Json JsonShape<CredentialUpdate>::shape() {
  // The shape has credentials as optional for all three actions; that replace cannot do without
  // them is enforced by the reader above.
  return shape::record("CredentialsInput", {{"action", shape::enumeration({"keep", "replace", "clear"})},
                                            {"credentials", shape::optional(json_shape<SecretMaterial>())}});
}

Json JsonShape<GroupInput>::shape() {
  return shape::record("GroupInput", {{"id", shape::optional(shape::nullable("uuid"))},
                                      {"name", "string"},
                                      {"collapsed", shape::optional("boolean")}});
}

std::expected<GroupInput, std::string> JsonCodec<GroupInput>::read(const Json& v) {
  TRY_VOID(expect_object(v, "GroupInput"));
  GroupInput g;
  // Tells a missing name from an empty one, which g.name alone could not show: an object without
  // "name" is refused here, while an empty name gets past this check. Without "id" or "collapsed"
  // the defaults of GroupInput stay.
  bool have_name = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    if (k == "id") TRY_VOID(read_into(k, it.value(), g.id));
    else if (k == "name") {
      TRY_VOID(read_into(k, it.value(), g.name));
      have_name = true;
    } else if (k == "collapsed") TRY_VOID(read_into(k, it.value(), g.collapsed));
  }
  if (!have_name) return std::unexpected(missing_field("name"));
  return g;
}

}  // namespace ostrel
