// JSON for the back end: one value type that keeps members in insertion (declared) order, and
// the codec convention every record follows.
//
// A record T is read and written through a specialisation of JsonCodec<T>:
//   static std::expected<T, std::string> read(const Json& v);   // reason text on failure
//   static Json write(const T& v);
// The reason texts are what the dispatcher puts into "invalid args `{}` for command `{}`: {}"
// and what invalid_data_error wraps; they never quote the offending value's text.
//
// A type that crosses the bridge also states its JSON shape through JsonShape<T>::shape(), a
// type expression (see namespace shape below) from which the command schema is printed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/time.hpp"
#include "platform/base/uuid.hpp"

namespace ostrel {

using Json = nlohmann::ordered_json;

template <class T>
struct JsonCodec;  // specialised per type

// static Json shape();
template <class T>
struct JsonShape;

template <class T>
Json json_shape() {
  return JsonShape<T>::shape();
}

// Type expressions: "string", "integer", "number", "boolean", "null", "any", "uuid" (a UUID
// string), "time" (an RFC 3339 string), "bytes" (a raw-byte answer), or one of the objects
// below. A record's field that may be left out is {"optional": T}; one written as null, nullable.
namespace shape {
inline Json nullable(Json t) { return Json{{"nullable", std::move(t)}}; }
inline Json optional(Json t) { return Json{{"optional", std::move(t)}}; }
inline Json array(Json t) { return Json{{"array", std::move(t)}}; }
// An object whose keys are data, every value of type t.
inline Json map(Json t) { return Json{{"map", std::move(t)}}; }
Json enumeration(std::initializer_list<std::string_view> values);
Json enumeration(std::span<const std::string_view> values);
// {"record": name, "fields": {...}} in the order given.
Json record(std::string_view name, std::initializer_list<std::pair<std::string_view, Json>> fields);
}  // namespace shape

template <class T>
std::expected<T, std::string> json_read(const Json& v) {
  return JsonCodec<T>::read(v);
}
template <class T>
Json json_write(const T& v) {
  return JsonCodec<T>::write(v);
}

}  // namespace ostrel

namespace ostrel::core {

// Parsing options for text from outside (files, the page, services).
struct JsonParseOptions {
  bool reject_duplicate_keys = false;
  std::size_t max_depth = 128;
};
// Parses a whole text; on failure the reason (without the input's text).
std::expected<Json, std::string> json_parse(std::string_view text, JsonParseOptions opts = {});
// Compact text; invalid UTF-8 in strings is replaced, never thrown.
std::string json_dump(const Json& v);
std::string json_dump_pretty(const Json& v, int indent = 2);

// Names the JSON type of a value the way reasons do ("invalid type: string, expected u64"):
// "null", "boolean", "integer", "floating point", "string", "sequence", "map".
std::string_view json_type_phrase(const Json& v);
// "invalid type: {phrase of v}, expected {expected}"
std::string json_invalid_type(const Json& v, std::string_view expected);

}  // namespace ostrel::core

namespace ostrel {

// Codecs of the plain types. Integers are read exactly: a floating-point number is refused and
// a value outside the type's range answers "invalid value: integer out of range, expected u32".
template <>
struct JsonCodec<std::string> {
  static std::expected<std::string, std::string> read(const Json& v);
  static Json write(const std::string& v) { return Json(v); }
};
template <>
struct JsonCodec<bool> {
  static std::expected<bool, std::string> read(const Json& v);
  static Json write(bool v) { return Json(v); }
};
template <>
struct JsonCodec<std::int64_t> {
  static std::expected<std::int64_t, std::string> read(const Json& v);
  static Json write(std::int64_t v) { return Json(v); }
};
template <>
struct JsonCodec<std::uint64_t> {
  static std::expected<std::uint64_t, std::string> read(const Json& v);
  static Json write(std::uint64_t v) { return Json(v); }
};
template <>
struct JsonCodec<std::int32_t> {
  static std::expected<std::int32_t, std::string> read(const Json& v);
  static Json write(std::int32_t v) { return Json(v); }
};
template <>
struct JsonCodec<std::uint32_t> {
  static std::expected<std::uint32_t, std::string> read(const Json& v);
  static Json write(std::uint32_t v) { return Json(v); }
};
template <>
struct JsonCodec<double> {
  static std::expected<double, std::string> read(const Json& v);
  static Json write(double v) { return Json(v); }
};
template <>
struct JsonCodec<Uuid> {
  // Hyphenated, simple, braced or URN form; written hyphenated in lower case.
  static std::expected<Uuid, std::string> read(const Json& v);
  static Json write(const Uuid& v) { return Json(v.to_string()); }
};
template <>
struct JsonCodec<SysTime> {
  // RFC 3339 with any offset; written in UTC ending in "Z".
  static std::expected<SysTime, std::string> read(const Json& v);
  static Json write(const SysTime& v) { return Json(format_rfc3339(v)); }
};
template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
struct JsonShape<T> {
  static Json shape() { return "integer"; }
};
template <>
struct JsonShape<std::string> {
  static Json shape() { return "string"; }
};
template <>
struct JsonShape<bool> {
  static Json shape() { return "boolean"; }
};
template <>
struct JsonShape<double> {
  static Json shape() { return "number"; }
};
template <>
struct JsonShape<Uuid> {
  static Json shape() { return "uuid"; }
};
template <>
struct JsonShape<SysTime> {
  static Json shape() { return "time"; }
};
template <class T>
struct JsonShape<std::optional<T>> {
  static Json shape() { return shape::nullable(json_shape<T>()); }
};
template <class T>
struct JsonShape<std::vector<T>> {
  static Json shape() { return shape::array(json_shape<T>()); }
};

template <class T>
struct JsonCodec<std::optional<T>> {
  // null reads as absent; absent writes as null.
  static std::expected<std::optional<T>, std::string> read(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = JsonCodec<T>::read(v);
    if (!r) return std::unexpected(std::move(r).error());
    return std::optional<T>(std::move(*r));
  }
  static Json write(const std::optional<T>& v) { return v ? JsonCodec<T>::write(*v) : Json(nullptr); }
};
template <class T>
struct JsonCodec<std::vector<T>> {
  static std::expected<std::vector<T>, std::string> read(const Json& v) {
    if (!v.is_array()) return std::unexpected(core::json_invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      auto r = JsonCodec<T>::read(e);
      if (!r) return std::unexpected(std::move(r).error());
      out.push_back(std::move(*r));
    }
    return out;
  }
  static Json write(const std::vector<T>& v) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(JsonCodec<T>::write(e));
    return a;
  }
};

}  // namespace ostrel
