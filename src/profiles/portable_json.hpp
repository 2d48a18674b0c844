// The JSON tree of an import file and the value rules its records are read by.
//
// ImportJson keeps the members of every object in ascending byte order of their names (a name
// given twice keeps its last value), and every string and node it allocates is overwritten with
// zeros when released, so the tree of a decrypted backup leaves no key text behind.
//
// Failure texts are exactly one sentence-fragment each, without a position:
//   invalid type: {found}, expected {expected}
//   invalid value: {found}, expected {expected}
//   invalid length {n}, expected {expected}
//   missing field `{name}`
//   unknown variant `{name}`, expected {list}
//   UUID parsing failed: {fault}
// where {found} describes the value: null, boolean `true`, integer `5`, floating point `1.5`,
// string "text", sequence, map.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model/secret_material.hpp"
#include "platform/base/secret.hpp"
#include "platform/base/time.hpp"
#include "platform/base/uuid.hpp"

namespace ostrel::profiles {

using ImportJson = model::SecretJson;

using ReadResult = std::expected<void, std::string>;

// Parses an import file's text; the reason names the fault without quoting the text. Nesting
// deeper than 128 levels fails. A whole number above the 64-bit range reads as the largest
// unsigned 64-bit integer.
std::expected<ImportJson, std::string> parse_import_json(std::string_view text);

std::string describe_json_value(const ImportJson& v);
std::string bad_type(const ImportJson& v, std::string_view expected);
std::string bad_value(const ImportJson& v, std::string_view expected);
std::string bad_length(std::size_t n, std::string_view expected);
std::string absent_field(std::string_view name);
// "unknown variant `x`, expected one of `a`, `b`, `c`" (two values: "`a` or `b`").
std::string unknown_variant_text(std::string_view found, std::span<const std::string_view> values);

std::string_view json_string_view(const ImportJson& v);  // v must hold a string

std::expected<std::string, std::string> read_text(const ImportJson& v);
// Null reads as none.
std::expected<std::optional<std::string>, std::string> read_optional_text(const ImportJson& v);
std::expected<bool, std::string> read_bool(const ImportJson& v);
std::expected<std::uint32_t, std::string> read_u32(const ImportJson& v);
std::expected<std::int64_t, std::string> read_i64(const ImportJson& v);
// 32 digits, hyphenated, braced or urn:uuid: form, digits in either case.
std::expected<Uuid, std::string> read_uuid(const ImportJson& v);
// RFC 3339 with "T", "t" or a blank before the time and "Z", "z", "UTC" (any case) or
// "+hh:mm" / "-hh:mm" as the offset; converted to UTC.
std::expected<SysTime, std::string> read_timestamp(const ImportJson& v);
std::expected<SysTime, std::string> parse_timestamp_text(std::string_view text);
// An enumeration value: one of the names, or an object with one name as its only key and null.
std::expected<std::size_t, std::string> read_variant(const ImportJson& v, std::span<const std::string_view> values);

// One record read by key (an object) or by position (an array).
struct RecordShape {
  std::string_view name;                      // "PortableGroup"
  std::span<const std::string_view> keys;     // declared order
  std::span<const bool> required;             // same length as keys
};
// field(index, value) reads one member. Object members whose name is not a key are skipped;
// after the members, the first missing required key fails. An array gives the values in declared
// order; a short array fails at its first missing required position, a long one with its length.
ReadResult read_record(const ImportJson& v, const RecordShape& shape,
                       const std::function<ReadResult(std::size_t, const ImportJson&)>& field);

}  // namespace ostrel::profiles
