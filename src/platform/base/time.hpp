// RFC 3339 time stamps: the one reader and writer of the program.
//
// Written in UTC with only the fraction digits the value needs (none, 3, 6 or 9), ending in "Z"
// or in "+00:00". Read leniently: "T", "t" or a blank between date and time, a leap second 60,
// any number of fraction digits (beyond nanoseconds cut off), white space before the offset, and
// the offset as "Z", "z", the word UTC in any letter case or a numeric "+hh:mm"/"-hh:mm".
// Nanosecond instants span the years 1677 to 2262: a date beyond them reads as SysTime::min() or
// SysTime::max() (`OutOfRange::saturate`) or fails the read (`OutOfRange::refuse`); writing
// either extreme is exact and never overflows.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

enum class UtcSuffix { Z, Offset };
enum class OutOfRange { saturate, refuse };

struct Rfc3339Reading {
  OutOfRange out_of_range = OutOfRange::saturate;
  // A text without any offset is taken as UTC (some S3 services write dates so).
  bool offset_optional = false;
};

std::string format_rfc3339(SysTime t, UtcSuffix suffix = UtcSuffix::Z);
std::optional<SysTime> parse_rfc3339(std::string_view text, Rfc3339Reading how = {});
// The UTC instant of calendar fields (second 60 allowed; `nanos` below 1e9); none for an invalid
// date or time, and for a date out of range when `out_of_range` is refuse.
std::optional<SysTime> utc_time(int year, int month, int day, int hour, int minute, int second,
                                long long nanos, OutOfRange out_of_range);
SysTime now_utc();
// The `n` decimal digits of `s` at `pos` as a number (fixed-width date fields); false when `s` is
// shorter or one of them is no digit.
bool read_digits(std::string_view s, std::size_t pos, std::size_t n, int& out);

}  // namespace ostrel
