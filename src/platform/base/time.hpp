// RFC 3339 time stamps.
//
// Written in UTC with only the fraction digits the value needs (none, 3, 6 or 9), ending in "Z"
// or in "+00:00". Read leniently: "T", "t" or a blank between date and time, any number of
// fraction digits (beyond nanoseconds cut off), "Z", "z" or any numeric offset.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

enum class UtcSuffix { Z, Offset };

std::string format_rfc3339(SysTime t, UtcSuffix suffix = UtcSuffix::Z);
std::optional<SysTime> parse_rfc3339(std::string_view text);
SysTime now_utc();

}  // namespace ostrel
