#include "transfers/paths.hpp"

#include <array>

#include <unicode/uchar.h>

#include "core/unicode.hpp"
#include "platform/base/utf8.hpp"

namespace ostrel::transfers {

using core::trim_unicode_whitespace;

namespace {

// Length of the character starting at s[i] and its code point; a byte that starts no valid UTF-8
// character (by the program's one strict check) is taken alone with code point -1.
std::size_t next_char(std::string_view s, std::size_t i, long& cp) {
  const Utf8Char ch = utf8_decode(s, i);
  if (ch.length == 0) {
    cp = -1;
    return 1;
  }
  cp = static_cast<long>(ch.code_point);
  return ch.length;
}

bool replaced(long cp) {
  switch (cp) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      // cp < 0: a byte that starts no valid UTF-8 character. Format characters (bidirectional
      // controls, zero-width characters, the byte-order mark) would make the name show other text
      // than it holds.
      return cp < 0 || is_control_code_point(static_cast<char32_t>(cp)) ||
             u_charType(static_cast<UChar32>(cp)) == U_FORMAT_CHAR;
  }
}

bool reserved_device_name(std::string_view stem) {
  std::string upper(trim_unicode_whitespace(stem));
  // Only trailing white space is removed; leading white space makes the name not reserved.
  const std::string_view trimmed = trim_unicode_whitespace(stem);
  if (trimmed.data() != stem.data()) return false;
  for (char& ch : upper) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
  for (auto n : plain) {
    if (upper == n) return true;
  }
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
      upper[3] <= '9') {
    return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> sanitize_path_component(std::string_view segment) {
  if (segment.empty()) return std::nullopt;
  if (segment == ".") return std::string("_");
  if (segment == "..") return std::string("__");

  std::string name;
  name.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size();) {
    long cp = 0;
    const std::size_t len = next_char(segment, i, cp);
    if (replaced(cp)) {
      name.push_back('_');
    } else {
      name.append(segment.substr(i, len));
    }
    i += len;
  }

  if (name.back() == ' ' || name.back() == '.') name.back() = '_';

  const std::size_t dot = name.find('.');
  const std::string_view stem = std::string_view(name).substr(0, dot);
  if (reserved_device_name(stem)) name.insert(name.begin(), '_');

  if (name.size() > kMaxFileNameBytes) {
    std::string_view ext;
    const std::size_t last_dot = name.rfind('.');
    if (last_dot != std::string::npos && name.size() - last_dot <= kMaxKeptExtensionBytes) {
      ext = std::string_view(name).substr(last_dot);
    }
    const std::size_t keep = utf8_cut_before(name, kMaxFileNameBytes - ext.size());
    std::string cut = name.substr(0, keep);
    cut.append(ext);
    name = std::move(cut);
  }
  return name;
}

}  // namespace ostrel::transfers
