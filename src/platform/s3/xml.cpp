#include "platform/s3/xml.hpp"

#include <charconv>
#include <cstring>

namespace ostrel::s3 {

namespace {

// The length of the reference at the start of `t` (which begins with "&") when it is well formed
// and names a character: one of the five predefined entities, or "&#digits;" / "&#xhex;" of a
// value other than U+0000, a surrogate or one above U+10FFFF. 0 otherwise.
std::size_t reference_length(std::string_view t) {
  for (std::string_view name : {"&lt;", "&gt;", "&amp;", "&apos;", "&quot;"}) {
    if (t.starts_with(name)) return name.size();
  }
  if (!t.starts_with("&#")) return 0;
  std::size_t i = 2;
  const bool hex = i < t.size() && t[i] == 'x';
  if (hex) ++i;
  std::uint64_t v = 0;
  std::size_t digits = 0;
  for (; i < t.size(); ++i, ++digits) {
    const char c = t[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else break;
    v = v * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
    if (v > 0x10FFFF) v = 0x110000;  // stays out of range, never wraps
  }
  if (digits == 0 || i >= t.size() || t[i] != ';') return 0;
  if (v == 0 || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return 0;
  return i + 1;
}

// True when the document is refused before it is parsed. The scan follows the markup as the
// parser reads it (text, tags with their quoted attribute values, comments, processing
// instructions, CDATA sections), and refuses:
// - a NUL byte, or a reference to U+0000, a surrogate or a value above U+10FFFF. Decoded, a NUL
//   would end the text it is in (a key "a&#0;b" would read as "a");
// - a declaration (a DOCTYPE, ENTITY, ELEMENT...), a reference to an entity other than the five
//   that XML predefines, and any "&" in text or in an attribute value that does not start a
//   well-formed reference ("a&x y;", "a&x'y;", "a&xxe"). The parser expands none of them and keeps
//   such text as it is, so a key would hold a reference the service never escaped;
// - a raw "<" in an attribute value, and a "<" that starts no markup: read as the start of a
//   comment or CDATA section, it would hide what follows from this scan, while the parser reads
//   on;
// - a comment, processing instruction, CDATA section or tag without its end.
// Inside comments, processing instructions and CDATA sections a "&" is literal text.
bool refused_document(std::string_view t) {
  if (t.find('\0') != std::string_view::npos) return true;
  std::size_t i = 0;
  // Skips a construct from `open` (at i) to the first `close`; false when it does not end.
  auto skip_to = [&](std::string_view close, std::size_t open_size) {
    const std::size_t e = t.find(close, i + open_size);
    if (e == std::string_view::npos) return false;
    i = e + close.size();
    return true;
  };
  auto name_start = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  while ((i = t.find_first_of("&<", i)) != std::string_view::npos) {
    if (t[i] == '&') {
      const std::size_t n = reference_length(t.substr(i));
      if (n == 0) return true;
      i += n;
      continue;
    }
    const std::string_view rest = t.substr(i);
    if (rest.starts_with("<![CDATA[")) {
      if (!skip_to("]]>", 9)) return true;
    } else if (rest.starts_with("<!--")) {
      if (!skip_to("-->", 4)) return true;
    } else if (rest.starts_with("<?")) {
      if (!skip_to("?>", 2)) return true;
    } else if (rest.starts_with("<!")) {
      return true;
    } else if (rest.size() > 1 && (rest[1] == '/' || name_start(rest[1]))) {
      // A tag: up to its ">", over quoted attribute values.
      for (++i;; ++i) {
        if (i >= t.size()) return true;
        const char c = t[i];
        if (c == '>') break;
        if (c == '<' || c == '&') return true;
        if (c != '"' && c != '\'') continue;
        for (++i;; ++i) {
          if (i >= t.size() || t[i] == '<') return true;
          if (t[i] == c) break;
          if (t[i] == '&') {
            const std::size_t n = reference_length(t.substr(i));
            if (n == 0) return true;
            i += n - 1;
          }
        }
      }
      ++i;
    } else {
      return true;
    }
  }
  return false;
}

}  // namespace

bool parse_xml(pugi::xml_document& doc, std::string_view text) {
  if (refused_document(text)) return false;
  unsigned flags = (pugi::parse_default | pugi::parse_ws_pcdata_single) & ~pugi::parse_eol;
  auto r = doc.load_buffer(text.data(), text.size(), flags, pugi::encoding_utf8);
  return static_cast<bool>(r) && doc.document_element();
}

bool parse_xml_in_place(pugi::xml_document& doc, std::string& text) {
  if (refused_document(text)) return false;
  unsigned flags = (pugi::parse_default | pugi::parse_ws_pcdata_single) & ~pugi::parse_eol;
  auto r = doc.load_buffer_inplace(text.data(), text.size(), flags, pugi::encoding_utf8);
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

std::optional<Instant> parse_iso8601(std::string_view s) {
  return parse_rfc3339(s, {.out_of_range = OutOfRange::refuse, .offset_optional = true});
}

std::optional<Instant> parse_http_date(std::string_view s) {
  // "Wdy, DD Mon YYYY HH:MM:SS GMT"
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto comma = s.find(", ");
  if (comma == std::string_view::npos) return parse_iso8601(s);
  std::string_view r = s.substr(comma + 2);
  int d, y, h, mi, se;
  if (r.size() < 20 || !read_digits(r, 0, 2, d) || r[2] != ' ' || r[6] != ' ' || !read_digits(r, 7, 4, y) ||
      r[11] != ' ' || !read_digits(r, 12, 2, h) || r[14] != ':' || !read_digits(r, 15, 2, mi) ||
      r[17] != ':' || !read_digits(r, 18, 2, se))
    return std::nullopt;
  int mo = 0;
  for (int i = 0; i < 12; ++i)
    if (r.substr(3, 3) == months[i]) mo = i + 1;
  if (!mo) return std::nullopt;
  return utc_time(y, mo, d, h, mi, se, 0, OutOfRange::refuse);
}

}  // namespace ostrel::s3
