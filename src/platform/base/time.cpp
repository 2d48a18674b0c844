/*
 * Converts between calendar text and nanosecond instants. Reading picks fields by fixed position,
 * civil_seconds turns them into whole seconds, and from_seconds then joins seconds and
 * nanoseconds, enforcing the representable range; utc_time takes the same two steps from numeric
 * fields. Writing works back from the raw count. The functions share no mutable state.
 */
#include "platform/base/time.hpp"
#include "platform/base/ascii.hpp"

#include <cstdio>

namespace ostrel {

// Writes `out` only on success, so a failed read leaves the caller's variable as it was.
bool read_digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

constexpr long long kNanosPerSecond = 1000000000LL;

}  // namespace

SysTime now_utc() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

namespace {

// Seconds since the epoch of valid calendar fields (second 60 allowed); none otherwise.
std::optional<long long> civil_seconds(int y, int mo, int d, int h, int mi, int s) {
  using namespace std::chrono;
  // Ranges are checked before the casts below, so no negative month or day reaches an unsigned.
  // Day 31 passes here for every month; ymd.ok() then refuses dates such as 30 February.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 ||
      s > 60)
    return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  // Second 60 simply runs on: 1970-01-01 23:59:60 gives 86400, the same instant as 1970-01-02
  // 00:00:00.
  return sys_days{ymd}.time_since_epoch().count() * 86400LL + h * 3600LL + mi * 60LL + s;
}

// The instant `secs` + `nanos` (0 <= nanos < 1e9), checked against the nanosecond range before
// any multiplication.
std::optional<SysTime> from_seconds(long long secs, long long nanos, OutOfRange out_of_range) {
  constexpr long long max_count = SysTime::max().time_since_epoch().count();
  constexpr long long min_count = SysTime::min().time_since_epoch().count();
  constexpr long long max_s = max_count / kNanosPerSecond;
  constexpr long long max_ns = max_count % kNanosPerSecond;
  // Seconds are floored and nanos stay non-negative, so the lower limit is -9223372037 s plus
  // 145224192 ns, while the upper one is 9223372036 s plus 854775807 ns.
  constexpr long long min_s = min_count / kNanosPerSecond - 1;  // floor: min_count % 1e9 != 0
  constexpr long long min_ns = min_count % kNanosPerSecond + kNanosPerSecond;
  const bool above = secs > max_s || (secs == max_s && nanos > max_ns);
  const bool below = secs < min_s || (secs == min_s && nanos < min_ns);
  if (above || below) {
    if (out_of_range == OutOfRange::refuse) return std::nullopt;
    return above ? SysTime::max() : SysTime::min();
  }
  // Multiplying the lowest allowed second directly would overflow, so one second is moved into the
  // nanosecond part. For -1 s and 250000000 ns this computes 0 + (250000000 - 1000000000) =
  // -750000000.
  if (secs < 0) return SysTime{std::chrono::nanoseconds{(secs + 1) * kNanosPerSecond + (nanos - kNanosPerSecond)}};
  return SysTime{std::chrono::nanoseconds{secs * kNanosPerSecond + nanos}};
}

}  // namespace

std::optional<SysTime> utc_time(int y, int mo, int d, int h, int mi, int s, long long nanos,
                                OutOfRange out_of_range) {
  // from_seconds relies on this range for its limit comparisons.
  if (nanos < 0 || nanos >= kNanosPerSecond) return std::nullopt;
  auto secs = civil_seconds(y, mo, d, h, mi, s);
  if (!secs) return std::nullopt;
  return from_seconds(*secs, nanos, out_of_range);
}

std::string format_rfc3339(SysTime t, UtcSuffix suffix) {
  using namespace std::chrono;
  // From the raw count, so that the extremes never overflow on the way.
  const long long count = t.time_since_epoch().count();
  long long secs = count / kNanosPerSecond;
  long long ns = count % kNanosPerSecond;
  // Division truncates toward zero, so negative remainders borrow from the next larger unit, here
  // and for the day below. A count of -1 becomes second -1 with 999999999 ns, then day -1 with
  // second 86399: 1969-12-31T23:59:59.999999999Z.
  if (ns < 0) {
    ns += kNanosPerSecond;
    --secs;
  }
  long long day_count = secs / 86400;
  long long sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    --day_count;
  }
  year_month_day ymd{sys_days{days{day_count}}};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld",
                        static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                        static_cast<unsigned>(ymd.day()), sod / 3600, sod / 60 % 60, sod % 60);
  std::string out(buf, static_cast<std::size_t>(n));
  if (ns != 0) {
    // The coarsest unit that loses nothing wins: 250000000 ns gives ".250", 1500000 gives
    // ".001500", and 1500 needs all nine digits.
    if (ns % 1000000 == 0) n = std::snprintf(buf, sizeof buf, ".%03lld", ns / 1000000);
    else if (ns % 1000 == 0) n = std::snprintf(buf, sizeof buf, ".%06lld", ns / 1000);
    else n = std::snprintf(buf, sizeof buf, ".%09lld", ns);
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += suffix == UtcSuffix::Z ? "Z" : "+00:00";
  return out;
}

std::optional<SysTime> parse_rfc3339(std::string_view s, Rfc3339Reading how) {
  int Y, M, D, hh, mm, ss;
  // The length test comes before the first s[...] access; it covers every fixed position up to the
  // seconds.
  if (!read_digits(s, 0, 4, Y) || s.size() < 19 || s[4] != '-' || !read_digits(s, 5, 2, M) || s[7] != '-' ||
      !read_digits(s, 8, 2, D))
    return std::nullopt;
  const char sep = s[10];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  if (!read_digits(s, 11, 2, hh) || s[13] != ':' || !read_digits(s, 14, 2, mm) || s[16] != ':' ||
      !read_digits(s, 17, 2, ss))
    return std::nullopt;
  std::size_t i = 19;
  long long ns = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    // The first digit is worth 100000000 ns. After nine digits the scale is 0, so later ones are
    // consumed but add nothing, and a long fraction cannot overflow.
    long long scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ns += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  const std::size_t before_blanks = i;
  while (i < s.size() && blank(s[i])) ++i;
  long long offset_s = 0;
  std::string_view rest = s.substr(i);
  if (rest.empty()) {
    // Blanks with nothing after them are refused even when the offset is optional.
    if (!how.offset_optional || i != before_blanks) return std::nullopt;
  } else if (rest == "Z" || rest == "z" || ascii_iequals(rest, "UTC")) {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh, om;
    if (!read_digits(rest, 1, 2, oh) || !read_digits(rest, 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // Local time is ahead of UTC for a positive offset, hence the subtraction at the end:
    // 12:00:00+02:00 gives 7200 here and reads as 10:00:00 UTC.
    offset_s = (oh * 3600LL + om * 60LL) * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  auto secs = civil_seconds(Y, M, D, hh, mm, ss);
  if (!secs) return std::nullopt;
  return from_seconds(*secs - offset_s, ns, how.out_of_range);
}

}  // namespace ostrel
