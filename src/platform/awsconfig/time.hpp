// RFC 3339 instants as AWS services and the AWS CLI write them ("2026-12-15T05:00:00Z",
// fractions, numeric offsets, and the "UTC" suffix of older SSO token caches).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::awsconfig {

using SysTime = std::chrono::system_clock::time_point;

std::optional<SysTime> parse_rfc3339(std::string_view text);
// "2026-12-15T05:00:00Z" (whole seconds, UTC).
std::string format_rfc3339(SysTime t);

}  // namespace ostrel::awsconfig
