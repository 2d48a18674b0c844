/*
 * Turns the text of an import file into a JSON tree and reads single values out of it under strict
 * type rules. The readers share one pattern: check the node's type, then its range or form, and
 * answer either the value or a finished failure text from the helpers near the top. read_record
 * sits above them: it walks an object or an array, hands members to a caller's callback and passes
 * the first failure up unchanged. No state is kept between calls, and failure texts carry no path
 * into the tree, so a caller that wants that context has to add it.
 */
#include "profiles/portable_json.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "core/record_json.hpp"
#include "platform/base/ascii.hpp"
#include "platform/base/json_text.hpp"
#include "platform/base/time.hpp"

namespace ostrel::profiles {
namespace {

// std::to_chars without a precision gives the shortest text that reads back as the same double, so
// 5.0 comes out as "5". The added ".0" keeps it from looking like an integer in a message; 1.5 and
// 1e+300 already hold a dot or an exponent and stay as they are. NaN fails both comparisons with
// zero and so reaches the last choice.
std::string float_text(double d) {
  if (!std::isfinite(d)) return d > 0 ? "inf" : (d < 0 ? "-inf" : "NaN");
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Explains a refusal and does not decide one: read_uuid calls it once Uuid::parse has turned the
// text down. That is why each path ends in a fault, even when no single character is to blame.
std::string uuid_fault(std::string_view t) {
  std::string_view body = t;
  // 45 characters are the 9 of "urn:uuid:" plus a hyphenated UUID of 36; 38 are the same 36 inside
  // braces. Positions reported further down count from 1 within the body, without the prefix or
  // brace.
  if (t.size() == 45) {
    if (!ascii_iequals(t.substr(0, 9), "urn:uuid:")) return "invalid characters before the UUID";
    body = t.substr(9);
  } else if (t.size() == 38) {
    if (t.front() != '{' || t.back() != '}') return "invalid characters around the UUID";
    body = t.substr(1, 36);
  } else if (t.size() != 32 && t.size() != 36) {
    return "invalid length: expected 32, 36, 38 or 45 characters, found " + std::to_string(t.size());
  }
  if (body.size() == 32) {
    for (std::size_t i = 0; i < body.size(); ++i)
      if (!is_hex(body[i])) return "invalid character at position " + std::to_string(i + 1);
    return "invalid UUID";
  }
  for (std::size_t i = 0; i < body.size(); ++i)
    if (!is_hex(body[i]) && body[i] != '-') return "invalid character at position " + std::to_string(i + 1);
  // One more group than there are hyphens: a 36-character body with 3 hyphens reports 4 groups.
  // With 4 hyphens the count is right, so what remains to blame is where they stand.
  std::size_t groups = 1;
  for (char c : body) groups += c == '-';
  if (groups != 5) return "invalid group count: expected 5, found " + std::to_string(groups);
  return "invalid group length";
}

// Plain C strings, so that the scanning helpers in parse_timestamp_text can answer either one of
// these or nullptr for success.
constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kShort = "premature end of input";
constexpr const char* kTrailing = "trailing input";

}  // namespace

std::expected<ImportJson, std::string> parse_import_json(std::string_view text) {
  // An integer too large for 64 bits is still an integer: schemaVersion counts it as the largest
  // version, and integer keys refuse it as out of range.
  JsonTextOptions opts;
  opts.saturate_large_integers = true;
  return parse_json_text<ImportJson>(text, opts);
}

std::string describe_json_value(const ImportJson& v) {
  // nlohmann::json parses a whole number without a minus sign as number_unsigned and a negative
  // one as number_integer. Each needs its own 64-bit type here, or large unsigned values would
  // print as negative.
  switch (v.type()) {
    case ImportJson::value_t::null: return "null";
    case ImportJson::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case ImportJson::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case ImportJson::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case ImportJson::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case ImportJson::value_t::string: return "string \"" + std::string(json_string_view(v)) + "\"";
    case ImportJson::value_t::array: return "sequence";
    case ImportJson::value_t::object: return "map";
    default: return "value";
  }
}

std::string bad_type(const ImportJson& v, std::string_view expected) {
  return "invalid type: " + describe_json_value(v) + ", expected " + std::string(expected);
}
std::string bad_value(const ImportJson& v, std::string_view expected) {
  return "invalid value: " + describe_json_value(v) + ", expected " + std::string(expected);
}
std::string bad_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}
std::string absent_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string unknown_variant_text(std::string_view found, std::span<const std::string_view> values) {
  return "unknown variant `" + std::string(found) + "`, expected " + core::record_json::variant_list(values);
}

// The view borrows the node's own buffer and is valid only while v lives unchanged. get_ptr
// answers null for a node that is not a string, so callers test the type first.
std::string_view json_string_view(const ImportJson& v) {
  const auto& s = *v.get_ptr<const ImportJson::string_t*>();
  return {s.data(), s.size()};
}

std::expected<std::string, std::string> read_text(const ImportJson& v) {
  if (!v.is_string()) return std::unexpected(bad_type(v, "a string"));
  return std::string(json_string_view(v));
}

std::expected<std::optional<std::string>, std::string> read_optional_text(const ImportJson& v) {
  if (v.is_null()) return std::optional<std::string>{};
  auto s = read_text(v);
  if (!s) return std::unexpected(std::move(s).error());
  return std::optional<std::string>(std::move(*s));
}

std::expected<bool, std::string> read_bool(const ImportJson& v) {
  if (!v.is_boolean()) return std::unexpected(bad_type(v, "a boolean"));
  return v.get<bool>();
}

std::expected<std::uint32_t, std::string> read_u32(const ImportJson& v) {
  // The unsigned test has to come first, because is_number_integer() is true for unsigned nodes as
  // well. 4294967295 passes, 4294967296 is an invalid value, and 1.0 is an invalid type since
  // floats are not converted.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(bad_value(v, "u32"));
    return static_cast<std::uint32_t>(u);
  }
  if (v.is_number_integer()) return std::unexpected(bad_value(v, "u32"));  // negative
  return std::unexpected(bad_type(v, "u32"));
}

std::expected<std::int64_t, std::string> read_i64(const ImportJson& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // Compared as unsigned before the cast: 9223372036854775807 passes and one more is refused. A
    // saturated oversized integer holds the largest unsigned value and is refused here too.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(bad_value(v, "i64"));
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::unexpected(bad_type(v, "i64"));
}

std::expected<Uuid, std::string> read_uuid(const ImportJson& v) {
  if (!v.is_string()) return std::unexpected(bad_type(v, "a formatted UUID string"));
  auto t = json_string_view(v);
  if (auto u = Uuid::parse(t)) return *u;
  return std::unexpected("UUID parsing failed: " + uuid_fault(t));
}

// Works in three stages: a left-to-right scan of the shape, then the range checks, then the
// conversion by parse_rfc3339. A text with both kinds of fault therefore mostly reports the shape:
// "2024-13-01" ends early and gives the premature end, not the month. The offset is the exception,
// being range-checked during the scan.
std::expected<SysTime, std::string> parse_timestamp_text(std::string_view t) {
  using namespace std::chrono;
  std::size_t i = 0;
  // Reads exactly n digits and moves the shared index i past them; on failure i stays at the
  // character that did not fit. The four-digit limit keeps the int far from overflow.
  auto digits = [&](std::size_t n, int& out) -> const char* {
    out = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (i >= t.size()) return kShort;
      if (!is_digit(t[i])) return kInvalid;
      out = out * 10 + (t[i++] - '0');
    }
    return nullptr;
  };
  auto expect = [&](auto pred) -> const char* {
    if (i >= t.size()) return kShort;
    if (!pred(t[i])) return kInvalid;
    ++i;
    return nullptr;
  };
  int year, month, day, hour, minute, second;
  if (auto e = digits(4, year)) return std::unexpected(e);
  if (auto e = expect([](char c) { return c == '-'; })) return std::unexpected(e);
  if (auto e = digits(2, month)) return std::unexpected(e);
  if (auto e = expect([](char c) { return c == '-'; })) return std::unexpected(e);
  if (auto e = digits(2, day)) return std::unexpected(e);
  if (auto e = expect([](char c) { return c == 'T' || c == 't' || c == ' '; })) return std::unexpected(e);
  if (auto e = digits(2, hour)) return std::unexpected(e);
  if (auto e = expect([](char c) { return c == ':'; })) return std::unexpected(e);
  if (auto e = digits(2, minute)) return std::unexpected(e);
  if (auto e = expect([](char c) { return c == ':'; })) return std::unexpected(e);
  if (auto e = digits(2, second)) return std::unexpected(e);
  // The fraction is only stepped over here, with no limit on its digits, but a dot needs at least
  // one: "00.Z" is invalid and a text ending in the dot is too short.
  if (i < t.size() && t[i] == '.') {
    ++i;
    const std::size_t first = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    if (i == first) return std::unexpected(i >= t.size() ? kShort : kInvalid);
  }
  // An offset is mandatory. This test also keeps the subtraction t.size() - i below from wrapping,
  // since i is less than the size from here on.
  if (i >= t.size()) return std::unexpected(kShort);
  char c = t[i];
  if (c == 'Z' || c == 'z') {
    ++i;
  } else if (c == '+' || c == '-') {
    ++i;
    int oh, om;
    if (auto e = digits(2, oh)) return std::unexpected(e);
    if (auto e = expect([](char x) { return x == ':'; })) return std::unexpected(e);
    if (auto e = digits(2, om)) return std::unexpected(e);
    if (oh > 23 || om > 59) return std::unexpected(kOutOfRange);
  } else if (t.size() - i >= 3 && (t[i] == 'U' || t[i] == 'u') && (t[i + 1] == 'T' || t[i + 1] == 't') &&
             (t[i + 2] == 'C' || t[i + 2] == 'c')) {
    i += 3;
  } else {
    return std::unexpected(kInvalid);
  }
  if (i != t.size()) return std::unexpected(kTrailing);
  // A leap second written as 60 is refused. The day is left to ymd.ok(), which knows month lengths
  // and leap years: 2024-02-29 passes, 2023-02-29 and day 00 do not.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return std::unexpected(kOutOfRange);
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::unexpected(kOutOfRange);
  // The instant comes from the program's one reader: a year outside the nanosecond range reads
  // as the earliest or latest instant instead of wrapping around.
  auto out = parse_rfc3339(t);
  if (!out) return std::unexpected(kInvalid);
  return *out;
}

std::expected<SysTime, std::string> read_timestamp(const ImportJson& v) {
  if (!v.is_string()) return std::unexpected(bad_type(v, "an RFC 3339 formatted date and time string"));
  return parse_timestamp_text(json_string_view(v));
}

// Answers the position of the name in values, so the caller's list must keep the order its
// enumeration is mapped by. Matching is exact, including case.
std::expected<std::size_t, std::string> read_variant(const ImportJson& v, std::span<const std::string_view> values) {
  auto by_name = [&](std::string_view name) -> std::expected<std::size_t, std::string> {
    for (std::size_t i = 0; i < values.size(); ++i)
      if (values[i] == name) return i;
    return std::unexpected(unknown_variant_text(name, values));
  };
  if (v.is_string()) return by_name(json_string_view(v));
  if (v.is_object()) {
    if (v.size() != 1) return std::unexpected(bad_value(v, "map with a single key"));
    auto it = v.begin();
    // The name is looked up before the value is examined, so {"x": 1} with an unknown x reports
    // the variant and not the number.
    auto idx = by_name(std::string_view(it.key().data(), it.key().size()));
    if (!idx) return idx;
    if (!it.value().is_null()) return std::unexpected(bad_type(it.value(), "unit"));
    return idx;
  }
  return std::unexpected(bad_type(v, "string or map"));
}

// An optional member that is absent never reaches the callback, so the caller's target must
// already hold its default. A member given as null does reach it, and the callback decides what
// null means. Members read before a failure have already been handed over, so the target may be
// partly filled when an error comes back.
ReadResult read_record(const ImportJson& v, const RecordShape& shape,
                       const std::function<ReadResult(std::size_t, const ImportJson&)>& field) {
  const std::size_t n = shape.keys.size();
  if (v.is_object()) {
    std::vector<bool> seen(n, false);
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::string_view key(it.key().data(), it.key().size());
      for (std::size_t i = 0; i < n; ++i)
        if (shape.keys[i] == key) {
          auto r = field(i, it.value());
          if (!r) return r;
          // In an object the callback runs in the tree's member order, not in the declared order,
          // so it must not rely on an earlier key having been read.
          seen[i] = true;
          break;
        }
    }
    for (std::size_t i = 0; i < n; ++i)
      if (shape.required[i] && !seen[i]) return std::unexpected(absent_field(shape.keys[i]));
    return {};
  }
  if (v.is_array()) {
    if (v.size() > n) return std::unexpected(bad_length(v.size(), "fewer elements in array"));
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto r = field(i, v[i]);
      if (!r) return r;
    }
    // With 5 keys, 3 values and only the last missing key required, index 3 is skipped and index 4
    // fails with "invalid length 4": the number is the failing position, not the array's size.
    for (std::size_t i = v.size(); i < n; ++i)
      if (shape.required[i])
        return std::unexpected(bad_length(i, "struct " + std::string(shape.name) + " with " +
                                                     std::to_string(n) + " elements"));
    return {};
  }
  return std::unexpected(bad_type(v, "struct " + std::string(shape.name)));
}


}  // namespace ostrel::profiles
