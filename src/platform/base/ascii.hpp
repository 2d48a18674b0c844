// ASCII-only case folding for protocol tokens (header names, charsets, "UTC"): bytes outside
// A-Z are compared as they are, so UTF-8 text is never folded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel {

constexpr char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// The text with A-Z lowered; every other byte is kept.
inline std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

constexpr bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace ostrel
