// Presigned links: Signature V4 query-string presigning of GetObject and PutObject.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "aws/client.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace ostrel::commands {

using core::Result;

class CommandTable;

inline constexpr std::uint64_t MAX_PRESIGN_SECS = 604'800;
inline constexpr std::string_view kTemporaryCredentialsWarning =
    "This connection uses temporary credentials. The URL stops working when those credentials expire, even if that "
    "is earlier than the chosen expiry.";

enum class PresignMethod { Get, Put };

// {url, method, expiresAt, warning}. `auth_tag` is the profile's authentication kind.
Result<Json> presign_with(const aws::S3Handle& handle, std::string_view auth_tag, const std::string& bucket,
                          const std::string& key, PresignMethod method, std::uint64_t expires_secs,
                          const std::optional<std::string>& content_type);

void register_presign_commands(CommandTable& table);

}  // namespace ostrel::commands

template <>
struct ostrel::JsonCodec<ostrel::commands::PresignMethod> {
  static std::expected<ostrel::commands::PresignMethod, std::string> read(const ostrel::Json& v);
  static ostrel::Json write(ostrel::commands::PresignMethod v);
};
template <>
struct ostrel::JsonShape<ostrel::commands::PresignMethod> {
  static ostrel::Json shape() { return ostrel::shape::enumeration({"get", "put"}); }
};
