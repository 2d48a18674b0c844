/*
 * Copies, compares, empties and converts a set of keys between its in-memory form and JSON. There
 * are two routes: the text route writes straight into a SecretString and parses back through a
 * SecretJson tree, while the Json route serves values that are already parsed. Both readers insist
 * on the two key strings, take an absent or null token as none, and ignore unknown members. Both
 * writers leave out an absent token, so what they produce can be read back.
 */
#include "model/secret_material.hpp"
#include "platform/base/json_text.hpp"
#include "platform/base/try.hpp"
#include "platform/base/utf8.hpp"

#include <cstdint>

namespace ostrel::model {

using core::json_type_phrase;

SecretMaterial SecretMaterial::clone() const {
  SecretMaterial c;
  c.access_key_id = access_key_id;
  c.secret_access_key = secret_access_key;
  // Copied only when present, so a clone of keys without a token has none rather than an empty
  // one.
  if (session_token) c.session_token = *session_token;
  return c;
}

// An absent token and a present but empty one compare as different, because the optionals
// themselves are compared.
bool SecretMaterial::operator==(const SecretMaterial& o) const noexcept {
  return access_key_id == o.access_key_id && secret_access_key == o.secret_access_key &&
         session_token == o.session_token;
}

void wipe_secret_material(SecretMaterial& keys) noexcept {
  keys.access_key_id.clear();
  keys.secret_access_key.clear();
  // The text has to be cleared while the optional still holds it; after the reset there is nothing
  // left to reach. The result equals a default-constructed SecretMaterial.
  if (keys.session_token) keys.session_token->clear();
  keys.session_token.reset();
}

// Copies unescaped stretches whole and breaks them only at a byte that needs escaping. For the
// three bytes a, newline, b: at i = 1 it appends "a" and then the two-character escape, sets run
// to 2, and the tail append after the loop adds "b".
void append_json_string(SecretString& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append("\"");
  std::size_t run = 0;  // start of the bytes not yet appended
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Without the unsigned cast, bytes of 0x80 and above could be negative, pass the c < 0x20 test
    // and be escaped as control characters. As it is, multi-byte UTF-8 goes through unchanged.
    auto c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    char u[7];
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      default:
        if (c < 0x20) {
          u[0] = '\\'; u[1] = 'u'; u[2] = '0'; u[3] = '0'; u[4] = kHex[c >> 4]; u[5] = kHex[c & 15]; u[6] = 0;
          esc = u;
        }
    }
    if (esc) {
      out.append(s.substr(run, i - run));
      out.append(esc);
      run = i + 1;
    }
  }
  out.append(s.substr(run));
  out.append("\"");
}

namespace {

// The text of a string member, copied into a wiped buffer.
std::expected<SecretString, std::string> secret_text(const SecretJson& v) {
  if (!v.is_string()) return std::unexpected(std::string("invalid type: expected a string"));
  // Taken by reference, so the text goes from the zeroing string into the SecretString with no
  // ordinary std::string between them.
  const auto& t = v.get_ref<const ZeroingString&>();
  return SecretString(std::string_view(t.data(), t.size()));
}

}  // namespace

// Appends to whatever out already holds; it does not clear it first.
void write_secret_material(const SecretMaterial& keys, SecretString& out) {
  out.append("{\"accessKeyId\":");
  append_json_string(out, keys.access_key_id.view());
  out.append(",\"secretAccessKey\":");
  append_json_string(out, keys.secret_access_key.view());
  if (keys.session_token) {
    out.append(",\"sessionToken\":");
    append_json_string(out, keys.session_token->view());
  }
  out.append("}");
}

std::expected<SecretMaterial, std::string> parse_secret_material_text(std::string_view text) {
  if (!utf8_valid(text)) return std::unexpected(std::string("invalid UTF-8"));
  // The tree keeps its members in a std::map, one value per key, so a repetition can only be
  // noticed through this list.
  std::vector<std::string> repeated;
  // Every text of the tree is zeroed when the tree is released.
  auto tree = parse_json_text<SecretJson>(text, JsonTextOptions{.outer_duplicates = &repeated});
  if (!tree) return std::unexpected(std::move(tree).error());
  if (!tree->is_object()) return std::unexpected(std::string("invalid type: expected struct SecretMaterial"));
  // Skipped members may repeat; the three that are read may not.
  for (const auto& name : repeated)
    if (name == "accessKeyId" || name == "secretAccessKey" || name == "sessionToken")
      return std::unexpected("duplicate field `" + name + "`");
  auto id = tree->find("accessKeyId");
  if (id == tree->end()) return std::unexpected(std::string("missing field `accessKeyId`"));
  auto secret = tree->find("secretAccessKey");
  if (secret == tree->end()) return std::unexpected(std::string("missing field `secretAccessKey`"));
  SecretMaterial keys;
  keys.access_key_id = TRY(secret_text(*id));
  keys.secret_access_key = TRY(secret_text(*secret));
  // A null token counts as absent, whereas a null in either required member fails in secret_text.
  if (auto token = tree->find("sessionToken"); token != tree->end() && !token->is_null())
    keys.session_token = TRY(secret_text(*token));
  return keys;
}

}  // namespace ostrel::model

namespace ostrel {

using core::json_type_phrase;
using model::SecretMaterial;

std::expected<SecretMaterial, std::string> JsonCodec<SecretMaterial>::read(const Json& v) {
  if (!v.is_object())
    return std::unexpected("invalid type: " + std::string(json_type_phrase(v)) +
                           ", expected struct SecretMaterial");
  SecretMaterial keys;
  bool have_id = false, have_secret = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const Json& val = it.value();
    if (k == "accessKeyId" || k == "secretAccessKey") {
      // One branch serves both required members; the reference picks the flag that belongs to the
      // key at hand.
      bool& seen = k == "accessKeyId" ? have_id : have_secret;
      if (seen) return std::unexpected("duplicate field `" + k + "`");
      seen = true;
      if (!val.is_string())
        return std::unexpected("invalid type: " + std::string(json_type_phrase(val)) +
                               ", expected a string");
      (k == "accessKeyId" ? keys.access_key_id : keys.secret_access_key) =
          SecretString(val.get_ref<const std::string&>());
    } else if (k == "sessionToken") {
      if (val.is_null()) continue;
      if (!val.is_string())
        return std::unexpected("invalid type: " + std::string(json_type_phrase(val)) +
                               ", expected a string");
      keys.session_token = SecretString(val.get_ref<const std::string&>());
    }
  }
  // Checked after the loop since members may come in any order; an empty object reports
  // accessKeyId first.
  if (!have_id) return std::unexpected(std::string("missing field `accessKeyId`"));
  if (!have_secret) return std::unexpected(std::string("missing field `secretAccessKey`"));
  return keys;
}

}  // namespace ostrel

namespace ostrel::model {

// Null is a success holding no keys, distinct from the error that an empty object gives.
std::expected<std::optional<SecretMaterial>, std::string> read_secret_material(const Json& v) {
  if (v.is_null()) return std::optional<SecretMaterial>{};
  auto r = JsonCodec<SecretMaterial>::read(v);
  if (!r) return std::unexpected(r.error());
  // Moved because SecretMaterial cannot be copied.
  return std::optional<SecretMaterial>(std::move(*r));
}

Json secret_material_to_json(const SecretMaterial& keys) {
  Json o = Json::object();
  // Built in place from the views: no temporary std::string is left holding the keys.
  o["accessKeyId"] = keys.access_key_id.view();
  o["secretAccessKey"] = keys.secret_access_key.view();
  if (keys.session_token) o["sessionToken"] = keys.session_token->view();
  return o;
}

}  // namespace ostrel::model
