/*
 * Makes, reads and writes 16-byte UUIDs. Parsing strips a URN prefix or braces first, then decodes
 * pairs of hex digits; both text forms are built from the same digit string, to_string adding
 * hyphens to what simple returns.
 */
#include "platform/base/uuid.hpp"

#include "platform/base/ascii.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace ostrel {
namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on
// until all n are filled.
void fill_random(std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no entropy source: nothing sensible can go on
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

Uuid Uuid::new_v4() {
  std::array<std::uint8_t, 16> b{};
  fill_random(b.data(), b.size());
  // Version 4 goes in the high nibble of byte 6 (0xAB becomes 0x4B), and the two top bits of byte
  // 8 become the variant 10.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

std::optional<Uuid> Uuid::parse(std::string_view t) {
  // The lengths are 9 + 36 and 36 + 2, so a prefix or braces around the 32-digit form is refused.
  if (t.size() == 45 && ascii_iequals(t.substr(0, 9), "urn:uuid:")) t.remove_prefix(9);
  else if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  std::array<std::uint8_t, 16> b{};
  if (t.size() == 32) {
    for (std::size_t i = 0; i < 16; ++i) {
      int hi = hex_value(t[2 * i]), lo = hex_value(t[2 * i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      b[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return Uuid(b);
  }
  if (t.size() != 36) return std::nullopt;
  std::size_t k = 0;
  for (std::size_t i = 0; i < 36;) {
    // The groups between hyphens have even lengths, so pairs never straddle a hyphen, t[i + 1]
    // stays in range and k ends at 16.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = hex_value(t[i]), lo = hex_value(t[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[k++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return Uuid(b);
}

std::string Uuid::simple() const {
  std::string s;
  s.reserve(32);
  for (auto v : bytes_) {
    s.push_back(kHex[v >> 4]);
    s.push_back(kHex[v & 0xF]);
  }
  return s;
}

std::string Uuid::to_string() const {
  std::string s = simple();
  // Inserting from the right keeps the remaining, smaller positions valid.
  s.insert(20, 1, '-');
  s.insert(16, 1, '-');
  s.insert(12, 1, '-');
  s.insert(8, 1, '-');
  return s;
}

}  // namespace ostrel
