#include "platform/base/time.hpp"

#include <cstdio>

namespace ostrel {
namespace {

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

SysTime now_utc() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string format_rfc3339(SysTime t, UtcSuffix suffix) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  year_month_day ymd(day);
  auto since = t - day;  // [0, 24h)
  auto h = duration_cast<hours>(since);
  auto m = duration_cast<minutes>(since - h);
  auto s = duration_cast<seconds>(since - h - m);
  long long ns = (since - h - m - s).count();
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(h.count()), static_cast<int>(m.count()),
                        static_cast<int>(s.count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (ns != 0) {
    if (ns % 1000000 == 0) n = std::snprintf(buf, sizeof buf, ".%03lld", ns / 1000000);
    else if (ns % 1000 == 0) n = std::snprintf(buf, sizeof buf, ".%06lld", ns / 1000);
    else n = std::snprintf(buf, sizeof buf, ".%09lld", ns);
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += suffix == UtcSuffix::Z ? "Z" : "+00:00";
  return out;
}

std::optional<SysTime> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  int Y, M, D, hh, mm, ss;
  if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D))
    return std::nullopt;
  char sep = s[10];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  if (!digits(s, 11, 2, hh) || s[13] != ':' || !digits(s, 14, 2, mm) || s[16] != ':' ||
      !digits(s, 17, 2, ss))
    return std::nullopt;
  if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  year_month_day ymd{year(Y), month(static_cast<unsigned>(M)), day(static_cast<unsigned>(D))};
  if (!ymd.ok()) return std::nullopt;
  std::size_t i = 19;
  long long ns = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    long long scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ns += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  long long offset_s = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset_s = (oh * 3600LL + om * 60LL) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // Nanosecond time points span the years 1677..2262: saturate beyond them instead of overflowing.
  if (Y >= 2262) return SysTime::max();
  if (Y <= 1677) return SysTime::min();
  SysTime t = sys_days(ymd) + hours(hh) + minutes(mm) + seconds(ss) + nanoseconds(ns);
  return t - seconds(offset_s);
}

}  // namespace ostrel
