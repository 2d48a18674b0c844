// Object browsing: one page of a folder level, object details, folder markers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "aws/client.hpp"
#include "aws/objects.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace ostrel::commands {

using core::Result;

class CommandTable;

inline constexpr int DEFAULT_PAGE_KEYS = 1000;
inline constexpr int MAX_PAGE_KEYS = 1000;
inline constexpr int MIN_PAGE_KEYS = 1;

struct ObjectPage {
  std::string prefix;
  std::vector<std::string> folders;
  std::vector<aws::ObjectEntry> objects;
  bool hasFolderMarker = false;
  std::optional<std::string> nextToken;
};
Json object_page_json(const ObjectPage& page);

// The page size for a maxKeys argument: none gives 1000, values are clamped to 1..1000.
int page_size_for(std::optional<std::int32_t> max_keys);

// One ListObjectsV2 page with the delimiter "/" after the bucket checks.
Result<ObjectPage> list_object_page(const aws::S3Handle& handle, const std::string& bucket, const std::string& prefix,
                                    const std::optional<std::string>& token, std::optional<std::int32_t> max_keys);

// The JSON form of ObjectDetails: 28 keys in declared order.
Json object_details_json(const aws::ObjectDetails& d);
Json object_details_shape();

// Writes the folder marker parent + trimmed name + "/" after the checks and the existence check.
Result<std::string> create_folder_marker(const aws::S3Handle& handle, const std::string& bucket, const std::string& parent,
                                         const std::string& name);

void register_object_commands(CommandTable& table);

}  // namespace ostrel::commands
