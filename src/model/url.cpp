/*
 * Turns the text of an absolute URL into its parts, or into nothing when a rule is broken.
 * parse_url works from left to right on a cleaned copy. The scheme comes first, because whether it
 * is special decides how slashes, empty hosts and host names are treated further on. The authority
 * is then cut into credentials, host and port, and parse_host brings the host to one spelling:
 * bracketed IPv6, dotted IPv4, an ASCII domain or an unchanged opaque host. What is left is split
 * into path, query and fragment.
 */
#include "model/url.hpp"

#include <array>
#include <string>
#include <vector>

#include <unicode/uidna.h>

#include "platform/base/ascii.hpp"

namespace ostrel::model {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// None for file and for schemes that are not special. parse_url drops a written port that equals
// this one, so https with :443 leaves the port unset while http with :443 keeps it.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain_code_point(unsigned char c) {
  return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // i + 2 has to be a valid index, so a '%' with fewer than two characters after it is copied as
    // it stands. "%41" becomes 'A' (4 * 16 + 1 = 65).
    if (s[i] == '%' && i + 2 < s.size() && is_ascii_hex(s[i + 1]) && is_ascii_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// ---- IPv4 -------------------------------------------------------------------------------------

// One IPv4 part in decimal, octal ("0" prefix) or hexadecimal ("0x" prefix).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // Nothing is left of a bare "0x", which counts as zero. A lone "0" keeps radix 10, because the
  // prefixes need two characters.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16) {
      if (!is_ascii_hex(c)) return std::nullopt;
      d = hex_value(c);
    } else {
      if (!is_ascii_digit(c)) return std::nullopt;
      d = c - '0';
      if (d >= radix) return std::nullopt;
    }
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFull * 256) v = 0xFFFFFFFFull * 256;  // saturate: any such value fails later
  }
  return v;
}

// Gives at least one part, also for empty input, so callers may use back() unchecked. The parts
// point into s and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto p = s.find('.', start);
    if (p == std::string_view::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, p - start));
    start = p + 1;
  }
  return parts;
}

bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts; the last one fills the bytes that the others leave. For "127.1" the
// numbers are 127 and 1, the limit for the last is 256^3, and the sum is 1 + 127 * 256^3 =
// 0x7F000001, or 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  std::uint64_t limit = 1;
  // Gives 256^4 for a single part and 256 for four. The check against it also catches the
  // saturated values and keeps the sum within 32 bits.
  for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    std::uint64_t f = 1;
    for (std::size_t k = 0; k < 3 - i; ++k) f *= 256;
    ipv4 += numbers[i] * f;
  }
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
         std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

// ---- IPv6 -------------------------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  // piece_index is the next piece to fill; compress is the index just after the "::", or -1 while
  // none was seen. The zero initial values matter, because expanding "::" swaps pieces with
  // untouched zero slots.
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece_index;
  }
  while (at(p) != -1) {
    if (piece_index == 8) return std::nullopt;
    // The colon after a piece was already consumed below, so another one here means "::". A second
    // "::" would be ambiguous and fails.
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece_index;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<char>(at(p)))) {
      value = value * 16 + hex_value(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits read as hex belong to a decimal part, so step back and read them again. The
      // dotted tail fills two pieces, hence a piece_index of at most 6.
      p -= static_cast<std::size_t>(length);
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal parts make one piece: 192 then 168 gives 192 * 256 + 168 = 0xC0A8.
        // piece_index moves on after the second and the fourth part.
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // Moves the pieces written after the "::" to the end, last one first, and zeros take their
  // place. For "1::2", compress is 2 and piece_index 3, so one swap puts address[2] into
  // address[7]. Without "::" exactly eight pieces are required.
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) { best = i; best_len = j - i; }
    i = j;
  }
  static const char* hex = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // The piece before has already written its own ':', so one more completes the "::"; at index
      // 0 there is none and both are needed.
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    std::uint16_t v = a[i];
    do {
      piece.insert(piece.begin(), hex[v & 0xF]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- Domains ----------------------------------------------------------------------------------

const UIDNA* uts46() {
  // Opened once, on first use, even when threads race for it. A failed open is kept as null, so
  // later names that need it fail too.
  static const UIDNA* idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    // CheckBidi and CheckJoiners on, non-transitional, no STD3 rules (those are the
    // forbidden-code-point checks below).
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII,
                               &err);
    return U_FAILURE(err) ? nullptr : p;
  }();
  return idna;
}

// Plain ASCII names are lower-cased and skip ICU. A label starting with "xn--" goes through ICU
// all the same, so that its Punycode is validated; the prefix is searched after lower-casing,
// which finds "XN--" too. An empty result gives none on both paths.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  if (ascii) {
    std::string lower;
    lower.reserve(domain.size());
    for (char c : domain) lower.push_back(ascii_lower(c));
    bool punycode = false;
    for (auto label : split_dots(lower)) punycode = punycode || label.starts_with("xn--");
    if (!punycode) {
      if (lower.empty()) return std::nullopt;
      return lower;
    }
  }
  const UIDNA* idna = uts46();
  if (idna == nullptr) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                     out.data(), static_cast<int32_t>(out.size()), &info, &err);
  // ICU reports the needed length in n when the buffer is too small. err has to be reset before
  // the second call, as ICU functions do nothing when handed a failure code.
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(n) + 1, '\0');
    err = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &err);
  }
  if (U_FAILURE(err)) return std::nullopt;
  // CheckHyphens and VerifyDnsLength are off.
  const std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~ignored) != 0) return std::nullopt;
  // Cuts the zero padding, which the forbidden-character check in parse_host would otherwise
  // refuse.
  out.resize(static_cast<std::size_t>(n));
  if (out.empty()) return std::nullopt;
  return out;
}

// Brackets are tested first and mean IPv6 whatever the scheme. Other hosts of non-special schemes
// are kept byte for byte, escapes included, once they hold no forbidden character.
std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto a = parse_ipv6(input.substr(1, input.size() - 2));
    if (!a) return std::nullopt;
    return serialize_ipv6(*a);
  }
  if (!special) {
    // Opaque host.
    for (unsigned char c : input)
      if (forbidden_host_code_point(c)) return std::nullopt;
    return std::string(input);
  }
  // Decoding comes before the IDNA step so that escaped UTF-8 is read as characters. The forbidden
  // characters are checked afterwards, because decoding can bring them in: "a%2Fb" becomes "a/b"
  // and fails.
  std::string decoded = percent_decode(input);
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return std::nullopt;
  for (unsigned char c : *ascii)
    if (forbidden_domain_code_point(c)) return std::nullopt;
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return serialize_ipv4(*v4);
  }
  return ascii;
}

}  // namespace

bool is_special_scheme(std::string_view s) noexcept {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool ParsedUrl::special() const noexcept { return is_special_scheme(scheme); }

std::optional<ParsedUrl> parse_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  // The views taken further down point into this copy, so it has to live until the end; the result
  // holds strings of its own.
  std::string in;
  in.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') in.push_back(c);

  ParsedUrl url;
  // Scheme.
  if (in.empty() || !is_ascii_alpha(in[0])) return std::nullopt;
  std::size_t i = 0;
  while (i < in.size() && (is_ascii_alpha(in[i]) || is_ascii_digit(in[i]) || in[i] == '+' ||
                           in[i] == '-' || in[i] == '.'))
    url.scheme.push_back(ascii_lower(in[i++]));
  if (i >= in.size() || in[i] != ':') return std::nullopt;
  ++i;
  std::string_view rest = std::string_view(in).substr(i);
  const bool special = url.special();
  const bool file = url.scheme == "file";
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  bool has_authority = false;
  if (file) {
    if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
      rest.remove_prefix(2);
      has_authority = true;
    } else {
      url.host = std::string();
    }
  } else if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    std::string_view hostport = authority;
    if (!file) {
      // The last '@' ends the credentials, so in "a@b@host" the user name is "a@b". Within them
      // the first ':' ends the user name, and later ones belong to the password.
      auto at = authority.rfind('@');
      if (at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        hostport = authority.substr(at + 1);
        if (hostport.empty()) return std::nullopt;
        auto colon = userinfo.find(':');
        url.username = std::string(userinfo.substr(0, colon));
        if (colon != std::string_view::npos) url.password = std::string(userinfo.substr(colon + 1));
      }
    }
    std::string_view host_text = hostport;
    std::optional<std::string_view> port_text;
    if (!file) {
      bool in_brackets = false;
      // Colons inside brackets belong to an IPv6 address: "[::1]:8080" is split at the colon after
      // ']'.
      for (std::size_t k = 0; k < hostport.size(); ++k) {
        char c = hostport[k];
        if (c == '[') in_brackets = true;
        else if (c == ']') in_brackets = false;
        else if (c == ':' && !in_brackets) {
          host_text = hostport.substr(0, k);
          port_text = hostport.substr(k + 1);
          break;
        }
      }
    }
    if (host_text.empty()) {
      if (special && !file) return std::nullopt;
      if (port_text || !url.username.empty() || !url.password.empty()) {
        if (!file) return std::nullopt;
      }
      url.host = std::string();
    } else {
      auto host = parse_host(host_text, special);
      if (!host) return std::nullopt;
      if (file && *host == "localhost") host = std::string();
      url.host = std::move(*host);
    }
    if (port_text && !port_text->empty()) {
      std::uint32_t v = 0;
      for (char c : *port_text) {
        if (!is_ascii_digit(c)) return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so v cannot overflow however long the text is.
        if (v > 65535) return std::nullopt;
      }
      // For a scheme without a default port the optional is empty and unequal to any number, so
      // the port is kept.
      if (default_port(url.scheme) != static_cast<std::uint16_t>(v))
        url.port = static_cast<std::uint16_t>(v);
    }
  }

  // Path, query, fragment.
  std::size_t q = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, q);
  url.path.reserve(path.size() + 1);
  for (char c : path) url.path.push_back(special && c == '\\' ? '/' : c);
  if (special && url.path.empty()) url.path = "/";
  if (q != std::string_view::npos) {
    rest.remove_prefix(q);
    if (rest.front() == '?') {
      auto h = rest.find('#');
      // h counts from the '?', so h - 1 is the query's length: for "?a=b#f", h is 4 and "a=b" is
      // taken. When '#' came first this step is skipped, and a later '?' stays in the fragment.
      url.query = std::string(rest.substr(1, h == std::string_view::npos ? rest.npos : h - 1));
      rest.remove_prefix(h == std::string_view::npos ? rest.size() : h);
    }
    if (!rest.empty() && rest.front() == '#') url.fragment = std::string(rest.substr(1));
  }
  return url;
}

}  // namespace ostrel::model
