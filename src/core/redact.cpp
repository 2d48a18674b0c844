/*
 * Scans a text once from left to right and copies it byte by byte, replacing two kinds of token:
 * 20-character ids with a known prefix and 40-character mixed runs. At each position the id test
 * runs first, then the secret test, and a match skips the whole token.
 */
#include "core/redact.hpp"

#include <array>
#include <cstring>

namespace ostrel::core {
namespace {

// Works on bytes: every pattern character is ASCII, and every byte of a multi-byte UTF-8
// character is >= 0x80, so it counts as a non-key character exactly as the character would.
bool is_key_char(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}
bool is_id_char(unsigned char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

constexpr std::array<std::string_view, 8> kPrefixes = {"AKIA", "ASIA", "AIDA", "AROA",
                                                       "AGPA", "ANPA", "ANVA", "APKA"};

// Rejects a match that is a slice of a longer run: no 40-character window of a 64-character key
// run is masked. The ends of the text count as boundaries.
bool bounded(std::string_view t, std::size_t i, std::size_t len) noexcept {
  if (i > 0 && is_key_char(static_cast<unsigned char>(t[i - 1]))) return false;
  if (i + len < t.size() && is_key_char(static_cast<unsigned char>(t[i + len]))) return false;
  return true;
}

bool access_key_at(std::string_view t, std::size_t i) noexcept {
  // This length check keeps the reads below inside the text.
  if (i + 20 > t.size()) return false;
  bool prefix = false;
  for (auto p : kPrefixes) prefix = prefix || t.compare(i, 4, p) == 0;
  if (!prefix) return false;
  for (std::size_t k = i + 4; k < i + 20; ++k)
    if (!is_id_char(static_cast<unsigned char>(t[k]))) return false;
  return bounded(t, i, 20);
}

bool secret_at(std::string_view t, std::size_t i) noexcept {
  if (i + 40 > t.size()) return false;
  bool upper = false, lower = false, digit = false;
  for (std::size_t k = i; k < i + 40; ++k) {
    auto c = static_cast<unsigned char>(t[k]);
    if (!is_key_char(c)) return false;
    upper = upper || (c >= 'A' && c <= 'Z');
    lower = lower || (c >= 'a' && c <= 'z');
    digit = digit || (c >= '0' && c <= '9');
  }
  // Requiring all three classes spares, for example, a 40-digit lower-case hex digest, which has
  // no capital.
  return upper && lower && digit && bounded(t, i, 40);
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (access_key_at(text, i)) {
      // The prefix stays readable, and sixteen asterisks keep the length at 20.
      out.append(text.substr(i, 4));
      out.append("****************");
      i += 20;
    } else if (secret_at(text, i)) {
      out.append("[redacted]");
      i += 40;
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

}  // namespace ostrel::core
