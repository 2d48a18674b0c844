#include "model/keys.hpp"

#include <fmt/format.h>

namespace ostrel::model {

using core::AppError;
using core::ErrorCode;
using core::fail;
using core::new_app_error;
using core::Status;

namespace {

// Decodes one UTF-8 sequence at s[i]; an invalid byte is taken as a one-byte code point of
// its own value so that the caller always advances.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  if ((b0 & 0xE0) == 0xC0) {
    if (int c1 = cont(1); c1 >= 0) {
      i += 2;
      return static_cast<char32_t>(((b0 & 0x1F) << 6) | c1);
    }
  } else if ((b0 & 0xF0) == 0xE0) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) {
      i += 3;
      return static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2);
    }
  } else if ((b0 & 0xF8) == 0xF0) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      i += 4;
      return static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3);
    }
  }
  ++i;
  return b0;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::unexpected<AppError> invalid(std::string_view text) {
  return fail(new_app_error(ErrorCode::InvalidInput, text));
}

}  // namespace

Status validate_key(std::string_view key) {
  if (key.empty()) return invalid("The object key must not be empty.");
  if (key.size() > kMaxKeyBytes) {
    return invalid(fmt::format("Object keys are limited to {} bytes (this one is {}).", kMaxKeyBytes,
                               key.size()));
  }
  if (key.find('\0') != std::string_view::npos) {
    return invalid("Object keys must not contain NUL characters.");
  }
  return {};
}

Status validate_name(std::string_view name) {
  if (name.empty()) return invalid("Enter a name.");
  if (name.find('/') != std::string_view::npos) return invalid("Names cannot contain \"/\".");
  for (std::size_t i = 0; i < name.size();) {
    if (is_control(next_code_point(name, i))) {
      return invalid("Names cannot contain control characters.");
    }
  }
  return {};
}

Status check_bucket_name(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 255;
  for (char ch : name) {
    if (!ok) break;
    const bool good = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                      ch == '.' || ch == '_' || ch == '-';
    ok = good;
  }
  if (ok) return {};
  return invalid(fmt::format("\"{}\" is not a valid bucket name.", name));
}

std::string prefix_folder_form(std::string_view prefix) {
  std::string out(prefix);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  return out;
}

std::string join_key(std::string_view prefix, std::string_view name) {
  std::string out;
  out.reserve(prefix.size() + 1 + name.size());
  out.append(prefix);
  if (!prefix.empty() && prefix.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string_view key_name(std::string_view key) {
  if (!key.empty() && key.back() == '/') key.remove_suffix(1);
  const auto pos = key.rfind('/');
  return pos == std::string_view::npos ? key : key.substr(pos + 1);
}

std::string parent_prefix(std::string_view key) {
  if (!key.empty() && key.back() == '/') key.remove_suffix(1);
  const auto pos = key.rfind('/');
  return pos == std::string_view::npos ? std::string() : std::string(key.substr(0, pos + 1));
}

}  // namespace ostrel::model
