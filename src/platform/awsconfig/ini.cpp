/*
 * Turns INI text into nested maps in a single pass over its lines. The parser carries two pieces
 * of state, the open section and the last unindented key, and what a line means depends on both;
 * lines before the first section header are dropped. Values go through clean_ini_value and are
 * stored by put, which wipes what it overwrites.
 */
#include "platform/awsconfig/ini.hpp"

#include <cstdint>
#include <optional>

#include "platform/base/ascii.hpp"
#include "platform/base/secret.hpp"
#include "platform/base/utf8.hpp"

namespace ostrel::awsconfig {

namespace {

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

std::string clean_ini_value(std::string_view raw) {
  std::string_view v = trim_unicode_whitespace(raw);
  // Starting at 1 keeps a leading '#' or ';' in the value. With "abc # x", i is 4 and the trimmed
  // prefix has 3 characters, so "abc" is returned; with "abc#x" both are 3 and the value stays
  // whole.
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (v[i] != '#' && v[i] != ';') continue;
    // v starts with no white space, so trimming what comes before i shortens it only at its end.
    const std::string_view before = trim_unicode_whitespace(v.substr(0, i));
    if (before.size() < i) return std::string(before);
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
    // One past the end stops the loop after a last line that has no newline.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::string_view t = trim_unicode_whitespace(line);
    if (t.empty()) continue;
    if (t.front() == '#' || t.front() == ';') continue;
    if (t.front() == '[') {
      std::size_t close = t.find(']');
      if (close == std::string_view::npos) continue;
      std::string name(trim_unicode_whitespace(t.substr(1, close - 1)));
      // Map nodes stay put when others are added, so this pointer remains valid while the document
      // grows.
      section = &doc[name];
      current_key.reset();
      continue;
    }
    if (section == nullptr) continue;
    std::size_t eq = t.find('=');
    const bool indented = line.front() == ' ' || line.front() == '\t';
    if (indented && current_key) {
      if (eq == std::string_view::npos) continue;
      std::string sub = ascii_lowered(trim_unicode_whitespace(t.substr(0, eq)));
      // current_key is left alone, so further indented lines join the same parent.
      put(*section, *current_key + "." + sub, clean_ini_value(t.substr(eq + 1)));
      continue;
    }
    if (eq == std::string_view::npos) continue;
    std::string key = ascii_lowered(trim_unicode_whitespace(t.substr(0, eq)));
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
