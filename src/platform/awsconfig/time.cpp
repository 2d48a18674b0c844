/*
 * Converts between RFC 3339 text and system clock instants. Parsing checks the fixed 19-character
 * date and time first, then an optional fraction, then a required zone, and does the range check
 * in whole seconds before going to the clock's finer unit.
 */
#include "platform/awsconfig/time.hpp"

#include <cstdio>

namespace ostrel::awsconfig {

namespace {

// Reads exactly n digits; the bounds check lets callers pass short text, and out is untouched on
// failure.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::optional<SysTime> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The length test comes before any direct indexing, which relies on at least 19 characters.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, sec))
    return std::nullopt;
  // Second 60 is let through for leap seconds and rolls into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::size_t pos = 19;
  std::chrono::nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    long long ns = 0;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are skipped, not rounded. ".5" is padded to 500000000 ns.
      if (n < 9) { ns = ns * 10 + (s[pos] - '0'); ++n; }
      ++pos;
    }
    if (n == 0) return std::nullopt;
    for (; n < 9; ++n) ns *= 10;
    frac = std::chrono::nanoseconds(ns);
  }
  std::string_view rest = s.substr(pos);
  int offset_min = 0;
  if (rest == "Z" || rest == "z" || rest == "UTC" || rest == "+00:00" || rest == "-00:00") {
    offset_min = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh, om;
    if (!digits(rest, 1, 2, oh) || !digits(rest, 4, 2, om)) return std::nullopt;
    offset_min = (oh * 60 + om) * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Catches days the month lacks, such as February 30.
  if (!ymd.ok()) return std::nullopt;
  // The offset is subtracted to reach UTC: 05:00+02:00 becomes 03:00.
  const sys_seconds tp = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} - minutes{offset_min};
  // The system clock counts nanoseconds (years 1677 to 2262): saturate outside that range.
  const auto max_s = floor<seconds>(system_clock::time_point::max());
  const auto min_s = ceil<seconds>(system_clock::time_point::min());
  if (tp >= max_s) return system_clock::time_point::max();
  if (tp <= min_s) return system_clock::time_point::min();
  return time_point_cast<system_clock::duration>(tp) + duration_cast<system_clock::duration>(frac);
}

std::string format_rfc3339(SysTime t) {
  using namespace std::chrono;
  // Flooring keeps times before 1970 right: half a second before the epoch prints as
  // 1969-12-31T23:59:59Z.
  auto secs = floor<seconds>(t);
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{days};
  hh_mm_ss hms{secs - days};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

}  // namespace ostrel::awsconfig
