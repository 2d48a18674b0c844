/*
 * Carries data between JSON text, Json trees and typed C++ values, and builds the shape objects
 * used for the command schema. Reading has two stages: json_parse turns text into a tree, then the
 * JsonCodec readers check a value's type before taking it out. Both answer a failure as a reason
 * text in std::expected. Type mismatches are worded by json_invalid_type, which names the kind of
 * value found but not its content.
 */
#include "core/json.hpp"

#include "platform/base/json_text.hpp"

#include <limits>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace ostrel::core {

std::expected<Json, std::string> json_parse(std::string_view text, JsonParseOptions opts) {
  // The project's own reader: iterative in its depth bound, linear in the number of members.
  std::optional<std::string> duplicate;
  // The reader gets a place to report a repeated key only when the caller refuses duplicates. That
  // place is looked at after the parse result, so a text that fails to parse answers the parse
  // reason first.
  auto parsed = parse_json_text<Json>(
      text, JsonTextOptions{.max_depth = opts.max_depth,
                            .first_duplicate = opts.reject_duplicate_keys ? &duplicate : nullptr});
  if (!parsed) return std::unexpected(std::move(parsed).error());
  if (duplicate) return std::unexpected("duplicate field `" + *duplicate + "`");
  return std::move(*parsed);
}

std::string json_dump(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_dump_pretty(const Json& v, int indent) {
  return v.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string_view json_type_phrase(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    // The library stores signed and unsigned integers apart; reasons call both "integer".
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
  }
  return "value";
}

// A string where a bool is wanted gives "invalid type: string, expected a boolean".
std::string json_invalid_type(const Json& v, std::string_view expected) {
  std::string s = "invalid type: ";
  s += json_type_phrase(v);
  s += ", expected ";
  s += expected;
  return s;
}

}  // namespace ostrel

namespace ostrel {

using core::json_invalid_type;

namespace {

std::string out_of_range(std::string_view expected) {
  return "invalid value: integer out of range, expected " + std::string(expected);
}

// Reads an integer exactly into [lo, hi].
template <class T>
std::expected<T, std::string> read_integer(const Json& v, std::string_view name) {
  // Must come before the signed case, because is_number_integer is true for unsigned values too;
  // read as int64, a number above 9223372036854775807 would turn negative.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // For u32, 4294967295 passes and 4294967296 is refused.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::unexpected(out_of_range(name));
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      // The sign is tested before the cast: -1 would become 18446744073709551615, which is within
      // the range of u64.
      if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max())
        return std::unexpected(out_of_range(name));
    } else {
      // Both limits are widened to 64 bits, so -2147483649 is refused for i32. For i64 the test
      // cannot fail.
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(out_of_range(name));
    }
    return static_cast<T>(i);
  }
  // Floating-point numbers end here too, even 1.0, as do strings and null.
  return std::unexpected(json_invalid_type(v, name));
}

}  // namespace

std::expected<std::string, std::string> JsonCodec<std::string>::read(const Json& v) {
  if (!v.is_string()) return std::unexpected(json_invalid_type(v, "a string"));
  return v.get<std::string>();
}

std::expected<bool, std::string> JsonCodec<bool>::read(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(json_invalid_type(v, "a boolean"));
  return v.get<bool>();
}

std::expected<std::int64_t, std::string> JsonCodec<std::int64_t>::read(const Json& v) {
  return read_integer<std::int64_t>(v, "i64");
}
std::expected<std::uint64_t, std::string> JsonCodec<std::uint64_t>::read(const Json& v) {
  return read_integer<std::uint64_t>(v, "u64");
}
std::expected<std::int32_t, std::string> JsonCodec<std::int32_t>::read(const Json& v) {
  return read_integer<std::int32_t>(v, "i32");
}
std::expected<std::uint32_t, std::string> JsonCodec<std::uint32_t>::read(const Json& v) {
  return read_integer<std::uint32_t>(v, "u32");
}

// Integers are accepted as well, so 3 reads as 3.0; above 2^53 not every integer can be held
// exactly.
std::expected<double, std::string> JsonCodec<double>::read(const Json& v) {
  if (!v.is_number()) return std::unexpected(json_invalid_type(v, "f64"));
  return v.get<double>();
}

std::expected<Uuid, std::string> JsonCodec<Uuid>::read(const Json& v) {
  if (!v.is_string()) return std::unexpected(json_invalid_type(v, "a UUID string"));
  // get_ref reads the string in place and throws on another type, so the check above has to come
  // first.
  auto u = Uuid::parse(v.get_ref<const std::string&>());
  if (!u) return std::unexpected(std::string("invalid value: string is not a UUID, expected a UUID string"));
  return *u;
}

// A number fails on its type, while a string such as "yesterday" passes that check and fails in
// the parser.
std::expected<SysTime, std::string> JsonCodec<SysTime>::read(const Json& v) {
  if (!v.is_string()) return std::unexpected(json_invalid_type(v, "an RFC 3339 date and time string"));
  auto t = parse_rfc3339(v.get_ref<const std::string&>());
  if (!t) return std::unexpected(std::string("invalid value: not an RFC 3339 date and time"));
  return *t;
}

}  // namespace ostrel

namespace ostrel::shape {

// Copies each view into the result, which therefore does not depend on the caller's text. Values
// "a" and "b" give {"enum": ["a", "b"]}.
Json enumeration(std::span<const std::string_view> values) {
  Json a = Json::array();
  for (std::string_view v : values) a.push_back(std::string(v));
  return Json{{"enum", std::move(a)}};
}

Json enumeration(std::initializer_list<std::string_view> values) {
  // The span only borrows the list's elements, which live until this call has returned.
  return enumeration(std::span<const std::string_view>(values.begin(), values.size()));
}

Json record(std::string_view name, std::initializer_list<std::pair<std::string_view, Json>> fields) {
  Json f = Json::object();
  // A key given twice keeps its first position and takes the later type.
  for (const auto& [key, type] : fields) f[std::string(key)] = type;
  Json r = Json::object();
  r["record"] = std::string(name);
  r["fields"] = std::move(f);
  return r;
}

}  // namespace ostrel::shape
