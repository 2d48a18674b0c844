/*
 * Linear, case-insensitive operations over a vector that keeps fields in insertion order and lets
 * repeated names coexist.
 */
#include "platform/s3/headers.hpp"
#include "platform/base/ascii.hpp"

#include <algorithm>

namespace ostrel::s3 {

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& h : items_)
    if (ascii_iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

void Headers::add(std::string name, std::string value) {
  items_.push_back({std::move(name), std::move(value)});
}

void Headers::set(std::string name, std::string value) {
  // Removing first means the replacement lands at the end, not where the old field stood.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(items_, [&](const Header& h) { return ascii_iequals(h.name, name); });
}

}  // namespace ostrel::s3
