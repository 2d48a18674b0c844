/*
 * Maps an object key to a path below a base folder: the key is split at "/", each segment is
 * sanitized, and the names left are joined and checked against the base. The check compares path
 * components as text.
 */
#include "transfers/local_paths.hpp"

#include <fmt/format.h>

#include "transfers/paths.hpp"

namespace ostrel::transfers {

using core::new_app_error;
using core::AppError;
using core::ErrorCode;
using core::fail;
using core::Result;

namespace {

AppError unsafe_key_error() {
  return new_app_error(ErrorCode::InvalidInput, "The key cannot be mapped to a safe local path.");
}

// A "/" would add components, and a NUL would cut the name short in system calls.
bool plain_name(const std::string& c) {
  return !c.empty() && c != "." && c != ".." && c.find('/') == std::string::npos && c.find('\0') == std::string::npos;
}

}  // namespace

Result<std::filesystem::path> key_to_local_path(const std::filesystem::path& base, std::string_view key) {
  std::vector<std::string> components;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = key.find('/', start);
    // A key ending in "/" leaves start at key.size(), where substr still yields an empty segment.
    const std::string_view segment = key.substr(start, slash == std::string_view::npos ? key.npos : slash - start);
    if (auto name = sanitize_path_component(segment)) components.push_back(std::move(*name));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (components.empty()) {
    return fail(new_app_error(ErrorCode::InvalidInput,
                                    fmt::format("The key \"{}\" has no usable file name.", key)));
  }
  std::filesystem::path joined = base;
  for (const auto& c : components) {
    // Checked before the join, since appending an absolute path would replace base.
    if (!plain_name(c)) return fail(unsafe_key_error());
    joined /= c;
  }
  // Lexically below base: base's components are a prefix of the result's.
  auto b = base.begin();
  auto j = joined.begin();
  for (; b != base.end(); ++b, ++j) {
    // Base "/d/" iterates as "/", "d", "", and the last would not match "a" in "/d/a".
    if (b->empty() && std::next(b) == base.end()) break;  // base written with a trailing "/"
    if (j == joined.end() || *b != *j) return fail(unsafe_key_error());
  }
  // Nothing left after base's components means the result is base itself, not a file below it.
  if (j == joined.end()) return fail(unsafe_key_error());
  return joined;
}

}  // namespace ostrel::transfers
