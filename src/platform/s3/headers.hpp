// An ordered list of HTTP header fields with case-insensitive lookup by name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::s3 {

struct Header {
  std::string name;
  std::string value;
};

class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<Header> init) : items_(init) {}

  // The first field with this name (ASCII case-insensitive), or none.
  std::optional<std::string_view> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  // Appends a field (duplicates allowed, as on the wire).
  void add(std::string name, std::string value);
  // Replaces every field of this name with one field.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  const std::vector<Header>& items() const noexcept { return items_; }
  bool empty() const noexcept { return items_.empty(); }
  std::size_t size() const noexcept { return items_.size(); }
  auto begin() const noexcept { return items_.begin(); }
  auto end() const noexcept { return items_.end(); }

 private:
  std::vector<Header> items_;
};

}  // namespace ostrel::s3
