// Small helpers shared by the readers of the stored records (settings, profiles, favorites).
//
// Record readers match keys exactly, skip undeclared keys, take defaults for missing optional
// members and fail on a wrong JSON type, a value outside an enumeration or a missing required
// member. A repeated key is refused when the text is parsed (parse_record_text).
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "platform/base/try.hpp"

namespace ostrel::core::record_json {

using Reason = std::string;

// Parses stored text: one JSON value, white space around it only, no repeated key.
inline std::expected<Json, Reason> parse_record_text(std::string_view text) {
  return json_parse(text, JsonParseOptions{.reject_duplicate_keys = true});
}

inline Reason in_field(std::string_view key, const Reason& reason) {
  return reason + " at `" + std::string(key) + "`";
}

inline Reason missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

// Reads one member value into out through its codec.
template <class T>
std::expected<void, Reason> read_into(std::string_view key, const Json& v, T& out) {
  auto r = JsonCodec<T>::read(v);
  if (!r) return std::unexpected(in_field(key, r.error()));
  out = std::move(*r);
  return {};
}

// Refuses anything but an object.
inline std::expected<void, Reason> expect_object(const Json& v, std::string_view record) {
  if (!v.is_object())
    return std::unexpected(json_invalid_type(v, "struct " + std::string(record)));
  return {};
}

// The values an unknown-variant text expects: "`a`" for one, "`a` or `b`" for two, else
// "one of `a`, `b`, `c`".
inline std::string variant_list(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string s = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) s += ", ";
    s += quoted(names[i]);
  }
  return s;
}

// The one reader of enumerations written as their JSON string value: the index of the text
// among `names`, compared exactly, as E. A value that is not a string fails as
// json_invalid_type(v, not_text); another text as "unknown variant, expected {variant_list}".
template <class E, std::size_t N>
std::expected<E, Reason> read_enum(const Json& v, const std::array<std::string_view, N>& names,
                                   std::string_view not_text = "a string variant") {
  if (!v.is_string()) return std::unexpected(json_invalid_type(v, not_text));
  const auto& s = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i)
    if (s == names[i]) return static_cast<E>(i);
  return std::unexpected("unknown variant, expected " + variant_list(names));
}

template <class E, std::size_t N>
Json write_enum(E e, const std::array<std::string_view, N>& names) {
  return Json(std::string(names[static_cast<std::size_t>(e)]));
}

}  // namespace ostrel::core::record_json
