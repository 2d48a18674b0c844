#include "platform/s3/xml.hpp"

#include <charconv>
#include <cstring>

namespace ostrel::s3 {

bool parse_xml(pugi::xml_document& doc, std::string_view text) {
  unsigned flags = (pugi::parse_default | pugi::parse_ws_pcdata_single) & ~pugi::parse_eol;
  auto r = doc.load_buffer(text.data(), text.size(), flags, pugi::encoding_utf8);
  return static_cast<bool>(r) && doc.document_element();
}

std::optional<std::string> child_text(const pugi::xml_node& n, const char* name) {
  auto c = n.child(name);
  if (!c) return std::nullopt;
  std::string out;
  for (auto t : c.children())
    if (t.type() == pugi::node_pcdata || t.type() == pugi::node_cdata) out += t.value();
  return out;
}

std::optional<bool> child_bool(const pugi::xml_node& n, const char* name) {
  auto t = child_text(n, name);
  if (!t) return std::nullopt;
  if (*t == "true" || *t == "TRUE" || *t == "True") return true;
  if (*t == "false" || *t == "FALSE" || *t == "False") return false;
  return std::nullopt;
}

std::optional<std::int64_t> child_int(const pugi::xml_node& n, const char* name) {
  auto t = child_text(n, name);
  if (!t) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(t->data(), t->data() + t->size(), v);
  if (ec != std::errc() || p != t->data() + t->size()) return std::nullopt;
  return v;
}

std::string xml_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        if (c < 0x20) {
          out += "&#" + std::to_string(c) + ";";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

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

std::optional<Instant> make_instant(int y, int mo, int d, int h, int mi, int se, long long nanos) {
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  return Instant{sys_days{ymd}.time_since_epoch() + hours{h} + minutes{mi} + seconds{se} +
                 nanoseconds{nanos}};
}

}  // namespace

std::optional<Instant> parse_iso8601(std::string_view s) {
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, se))
    return std::nullopt;
  std::size_t i = 19;
  long long nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int nd = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (nd < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++nd;
      }
      ++i;
    }
    while (nd++ < 9) nanos *= 10;
  }
  auto t = make_instant(y, mo, d, h, mi, se, nanos);
  if (!t) return std::nullopt;
  if (i < s.size()) {
    if (s[i] == 'Z' || s[i] == 'z') return t;
    if ((s[i] == '+' || s[i] == '-') && i + 6 <= s.size()) {
      int oh, om;
      if (!digits(s, i + 1, 2, oh) || s[i + 3] != ':' || !digits(s, i + 4, 2, om))
        return std::nullopt;
      auto off = std::chrono::hours{oh} + std::chrono::minutes{om};
      return s[i] == '+' ? *t - off : *t + off;
    }
    return std::nullopt;
  }
  return t;
}

std::optional<Instant> parse_http_date(std::string_view s) {
  // "Wdy, DD Mon YYYY HH:MM:SS GMT"
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto comma = s.find(", ");
  if (comma == std::string_view::npos) return parse_iso8601(s);
  std::string_view r = s.substr(comma + 2);
  int d, y, h, mi, se;
  if (r.size() < 20 || !digits(r, 0, 2, d) || r[2] != ' ' || r[6] != ' ' || !digits(r, 7, 4, y) ||
      r[11] != ' ' || !digits(r, 12, 2, h) || r[14] != ':' || !digits(r, 15, 2, mi) ||
      r[17] != ':' || !digits(r, 18, 2, se))
    return std::nullopt;
  int mo = 0;
  for (int i = 0; i < 12; ++i)
    if (r.substr(3, 3) == months[i]) mo = i + 1;
  if (!mo) return std::nullopt;
  return make_instant(y, mo, d, h, mi, se, 0);
}

}  // namespace ostrel::s3
