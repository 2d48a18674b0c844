#include "platform/awsconfig/ini.hpp"

#include <cstdint>
#include <optional>

#include "platform/base/secret.hpp"

namespace ostrel::awsconfig {

namespace {

bool is_space_cp(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Decodes the code point starting at s[i]; answers it and its length, or nothing for a bad byte.
std::optional<std::pair<std::uint32_t, std::size_t>> decode_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return std::pair<std::uint32_t, std::size_t>{b, 1};
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if ((b & 0xE0) == 0xC0) { n = 2; cp = b & 0x1F; }
  else if ((b & 0xF0) == 0xE0) { n = 3; cp = b & 0x0F; }
  else if ((b & 0xF8) == 0xF0) { n = 4; cp = b & 0x07; }
  else return std::nullopt;
  if (i + n > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  return std::pair<std::uint32_t, std::size_t>{cp, n};
}

// Length of the white-space code point that ends at s[end) (0 when there is none).
std::size_t space_before(std::string_view s, std::size_t end) {
  if (end == 0) return 0;
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  auto d = decode_at(s, start);
  if (!d || start + d->second != end) return 0;
  return is_space_cp(d->first) ? d->second : 0;
}

std::size_t space_at(std::string_view s, std::size_t i) {
  auto d = decode_at(s, i);
  if (!d) return 0;
  return is_space_cp(d->first) ? d->second : 0;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void put(IniSection& section, std::string key, std::string value) {
  auto it = section.find(key);
  if (it != section.end()) {
    wipe_string(it->second);
    it->second = std::move(value);
    wipe_string(key);
  } else {
    section.emplace(std::move(key), std::move(value));
  }
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t n = space_at(s, b);
    if (n == 0) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    std::size_t n = space_before(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

std::string clean_ini_value(std::string_view raw) {
  std::string_view v = trim_unicode_space(raw);
  for (std::size_t i = 1; i < v.size(); ++i) {
    if ((v[i] == '#' || v[i] == ';') && space_before(v, i) > 0) {
      return std::string(trim_unicode_space(v.substr(0, i)));
    }
  }
  return std::string(v);
}

IniDocument parse_cli_ini(std::string_view text) {
  IniDocument doc;
  IniSection* section = nullptr;
  std::optional<std::string> current_key;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line =
        nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::string_view t = trim_unicode_space(line);
    if (t.empty()) continue;
    if (t.front() == '#' || t.front() == ';') continue;
    if (t.front() == '[') {
      std::size_t close = t.find(']');
      if (close == std::string_view::npos) continue;
      std::string name(trim_unicode_space(t.substr(1, close - 1)));
      section = &doc[name];
      current_key.reset();
      continue;
    }
    if (section == nullptr) continue;
    std::size_t eq = t.find('=');
    const bool indented = line.front() == ' ' || line.front() == '\t';
    if (indented && current_key) {
      if (eq == std::string_view::npos) continue;
      std::string sub = ascii_lower(trim_unicode_space(t.substr(0, eq)));
      put(*section, *current_key + "." + sub, clean_ini_value(t.substr(eq + 1)));
      continue;
    }
    if (eq == std::string_view::npos) continue;
    std::string key = ascii_lower(trim_unicode_space(t.substr(0, eq)));
    current_key = key;
    put(*section, std::move(key), clean_ini_value(t.substr(eq + 1)));
  }
  return doc;
}

void wipe_ini(IniSection& section) noexcept {
  for (auto& entry : section) secure_zero(entry.second.data(), entry.second.size());
  section.clear();
}

void wipe_ini(IniDocument& doc) noexcept {
  for (auto& entry : doc) wipe_ini(entry.second);
  doc.clear();
}

}  // namespace ostrel::awsconfig
