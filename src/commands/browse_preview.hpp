// Object preview: the first bytes of an object, answered as raw bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "aws/client.hpp"
#include "core/error.hpp"

namespace ostrel::commands {

using core::Result;

class CommandTable;

inline constexpr std::uint64_t MAX_PREVIEW_BYTES = 26'214'400;
inline constexpr std::size_t kPreviewInitialCapacity = 4'194'304;

// 1 for 0, else at most 25 MiB.
std::uint64_t preview_length(std::uint64_t max_bytes);
// GetObject of bytes 0..n-1, reading no more than n bytes. An empty object answers no bytes.
Result<std::vector<std::uint8_t>> preview_with(const aws::S3Handle& handle, const std::string& bucket,
                                               const std::string& key, std::uint64_t max_bytes);

void register_preview_commands(CommandTable& table);

}  // namespace ostrel::commands
