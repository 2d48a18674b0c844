// RFC 3339 instants as AWS services and the AWS CLI write them ("2026-12-15T05:00:00Z",
// fractions, numeric offsets, and the "UTC" suffix of older SSO token caches), read by the
// program's one RFC 3339 reader (far dates saturate).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/base/time.hpp"

namespace ostrel::awsconfig {

using SysTime = std::chrono::system_clock::time_point;
static_assert(std::is_same_v<SysTime, ostrel::SysTime>);

inline std::optional<SysTime> parse_rfc3339(std::string_view text) {
  return ostrel::parse_rfc3339(text);
}
// "2026-12-15T05:00:00Z" (whole seconds, UTC).
inline std::string format_rfc3339(SysTime t) {
  std::string s = ostrel::format_rfc3339(t);
  // Cut the fraction from the text: flooring the instant itself could leave the range.
  if (auto dot = s.find('.'); dot != std::string::npos) s.erase(dot, s.size() - 1 - dot);
  return s;
}

}  // namespace ostrel::awsconfig
