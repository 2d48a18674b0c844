// UUIDs: random (version 4) from the operating system's generator; written hyphenated in lower
// case; read in the hyphenated, simple (32 digits), braced and URN forms, digits in either case.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

class Uuid {
 public:
  constexpr Uuid() = default;  // the nil UUID
  explicit constexpr Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  static Uuid new_v4();
  // 32 hex digits, the hyphenated form, the hyphenated form in braces or after "urn:uuid:"
  // (the prefix in any letter case); hex digits in either case.
  static std::optional<Uuid> parse(std::string_view text);

  std::string to_string() const;  // 8-4-4-4-12, lower case
  std::string simple() const;     // 32 lower-case digits
  const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }

  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace ostrel

template <>
struct std::hash<ostrel::Uuid> {
  std::size_t operator()(const ostrel::Uuid& u) const noexcept {
    std::size_t h = 1469598103934665603ull;
    for (auto b : u.bytes()) h = (h ^ b) * 1099511628211ull;
    return h;
  }
};
