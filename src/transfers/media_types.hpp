// Media types by file extension, for the Content-Type of uploads.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::transfers {

struct MediaTypeEntry {
  const char* extension;  // lower case, without the dot
  const char* type;       // "type/subtype", lower case, no parameters
};

// Generated at build time, sorted by extension (byte order of the lower-case texts).
extern const MediaTypeEntry kMediaTypeTable[];
extern const std::size_t kMediaTypeTableSize;

// The media type of an extension (without its dot), compared without regard to ASCII case.
std::optional<std::string_view> media_type_for_extension(std::string_view extension);

// The media type for a file name's extension (the text after its last dot), or none: no file
// name, no dot, a leading dot only (".profile"), an empty or non-UTF-8 extension, or an unknown
// one. Pure; no fallback type is ever chosen.
std::optional<std::string> content_type_for_path(const std::filesystem::path& path);

}  // namespace ostrel::transfers
