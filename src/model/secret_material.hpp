// SecretMaterial: one set of AWS keys. Each text lives in a SecretString, so every copy is
// overwritten with zeros over its whole buffer when it is released. Move-only; clone() makes an
// explicit copy where one is needed (putting previous keys back, copying keys to a duplicate).
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "platform/base/secret.hpp"

namespace ostrel::model {

// A JSON tree whose texts are zeroed when released: for text that holds key material.
using SecretJson = nlohmann::basic_json<std::map, std::vector, ZeroingString, bool, std::int64_t, std::uint64_t,
                                        double, ZeroingAllocator>;

struct SecretMaterial {
  SecretString access_key_id;
  SecretString secret_access_key;
  std::optional<SecretString> session_token;

  SecretMaterial() = default;
  SecretMaterial(SecretString id, SecretString secret, std::optional<SecretString> token = {})
      : access_key_id(std::move(id)), secret_access_key(std::move(secret)),
        session_token(std::move(token)) {}
  SecretMaterial(SecretMaterial&&) noexcept = default;
  SecretMaterial& operator=(SecretMaterial&&) noexcept = default;
  SecretMaterial(const SecretMaterial&) = delete;
  SecretMaterial& operator=(const SecretMaterial&) = delete;

  SecretMaterial clone() const;
  bool operator==(const SecretMaterial& o) const noexcept;
};

// Zeroes and empties the three texts; the token becomes none. Release does the same.
void wipe_secret_material(SecretMaterial& keys) noexcept;

// Appends the compact JSON of the keys: accessKeyId, secretAccessKey, then sessionToken only
// when present. Nothing passes through a buffer that is not wiped.
void write_secret_material(const SecretMaterial& keys, SecretString& out);
// Appends s as a JSON string (escaping as the JSON writer does) to a buffer that is wiped.
void append_json_string(SecretString& out, std::string_view s);

// Reads the JSON text of a SecretMaterial (what the keyring holds) straight into wiped buffers:
// an object with the required strings accessKeyId and secretAccessKey and an optional
// sessionToken (string or null); other members are skipped; a repeated member, a wrong type or
// anything but white space after the object fails. The reason never quotes the text.
std::expected<SecretMaterial, std::string> parse_secret_material_text(std::string_view text);

// Reads a command argument: JSON null gives none; otherwise an object as above.
std::expected<std::optional<SecretMaterial>, std::string> read_secret_material(const Json& v);

// The answer form (reveal_credentials): the same members as write_secret_material.
Json secret_material_to_json(const SecretMaterial& keys);

}  // namespace ostrel::model

namespace ostrel {

template <>
struct JsonCodec<model::SecretMaterial> {
  static std::expected<model::SecretMaterial, std::string> read(const Json& v);
  static Json write(const model::SecretMaterial& v) { return model::secret_material_to_json(v); }
};
template <>
struct JsonShape<model::SecretMaterial> {
  static Json shape() {
    return shape::record("SecretMaterial", {{"accessKeyId", "string"},
                                            {"secretAccessKey", "string"},
                                            {"sessionToken", shape::optional(shape::nullable("string"))}});
  }
};

}  // namespace ostrel
