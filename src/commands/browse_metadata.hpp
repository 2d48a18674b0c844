// Metadata editing: the object is copied onto itself with the REPLACE directive and the whole new
// set of content headers and user metadata, then read again.
#pragma once

#include <cstdint>

#include "aws/client.hpp"
#include "aws/copy.hpp"
#include "aws/objects.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace ostrel::commands {

using core::Result;

class CommandTable;

inline constexpr std::uint64_t kMinMetadataCopyPartSize = 64ull << 20;
inline constexpr unsigned kMetadataCopyPartConcurrency = 4;

// partSizeMib in bytes, at least 64 MiB.
std::uint64_t metadata_copy_part_size(std::uint64_t part_size_mib);

// Validates, copies onto itself with the update and answers the object's details afterwards.
Result<aws::ObjectDetails> update_metadata_with(const aws::S3Handle& handle, const std::string& bucket, const std::string& key,
                                           const aws::MetadataUpdate& update, std::uint64_t part_size);

void register_metadata_commands(CommandTable& table);

}  // namespace ostrel::commands

// The `update` argument: an object with the five optional header texts and `metadata` (an object
// of strings, empty when absent), or an array of the six values in that order (the last may be
// left out). Other keys are ignored.
template <>
struct ostrel::JsonCodec<ostrel::aws::MetadataUpdate> {
  static std::expected<ostrel::aws::MetadataUpdate, std::string> read(const ostrel::Json& v);
  static ostrel::Json write(const ostrel::aws::MetadataUpdate& v);
};
template <>
struct ostrel::JsonShape<ostrel::aws::MetadataUpdate> {
  static ostrel::Json shape();
};
