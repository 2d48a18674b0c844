// JSON for the back end: one value type that keeps members in insertion (declared) order, and
// the codec convention every record follows.
//
// A record T is read and written through a specialisation of JsonCodec<T>:
//   static std::expected<T, std::string> read(const Json& v);   // reason text on failure
//   static Json write(const T& v);
// The reason texts are what the dispatcher puts into "invalid args `{}` for command `{}`: {}"
// and what invalid_data_error wraps; they never quote the offending value's text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrel {

using Json = nlohmann::ordered_json;

template <class T>
struct JsonCodec;  // specialised per type

template <class T>
std::expected<T, std::string> json_read(const Json& v) {
  return JsonCodec<T>::read(v);
}
template <class T>
Json json_write(const T& v) {
  return JsonCodec<T>::write(v);
}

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

// Names the JSON type of a value the way reasons do: "a string", "an integer", "null", ...
std::string_view json_type_phrase(const Json& v);

}  // namespace ostrel
