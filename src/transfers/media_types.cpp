/*
 * Finds the Content-Type for a file name by cutting out the text after its last dot and searching
 * the sorted extension table for it. The binary search and the final equality test share one
 * comparison, which lower-cases the query and relies on the table being lower case and in byte
 * order.
 */
#include "transfers/media_types.hpp"

#include <algorithm>

#include "platform/base/ascii.hpp"
#include "platform/base/utf8.hpp"

namespace ostrel::transfers {
namespace {

// Byte order of `table` (already lower case) against the lower-cased `query`.
int compare_folded(std::string_view table, std::string_view query) {
  const std::size_t n = std::min(table.size(), query.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Compared as unsigned, so bytes from 0x80 up sort after ASCII as the table's byte order
    // demands, even where char is signed.
    const auto a = static_cast<unsigned char>(table[i]);
    const auto b = static_cast<unsigned char>(ascii_lower(query[i]));
    if (a != b) return a < b ? -1 : 1;
  }
  if (table.size() == query.size()) return 0;
  return table.size() < query.size() ? -1 : 1;
}

}  // namespace

std::optional<std::string_view> media_type_for_extension(std::string_view extension) {
  const MediaTypeEntry* first = kMediaTypeTable;
  const MediaTypeEntry* last = kMediaTypeTable + kMediaTypeTableSize;
  const MediaTypeEntry* it = std::lower_bound(first, last, extension, [](const MediaTypeEntry& e, std::string_view q) {
    return compare_folded(e.extension, q) < 0;
  });
  // The search stops at the first entry not below the query, which may be a different extension or
  // the table's end.
  if (it == last || compare_folded(it->extension, extension) != 0) return std::nullopt;
  return std::string_view(it->type);
}

std::optional<std::string> content_type_for_path(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  const std::string& text = name.native();
  if (text.empty() || text == "." || text == "..") return std::nullopt;
  const std::size_t dot = text.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == text.size()) return std::nullopt;
  const std::string_view extension = std::string_view(text).substr(dot + 1);
  if (!utf8_valid(extension)) return std::nullopt;
  auto type = media_type_for_extension(extension);
  if (!type) return std::nullopt;
  return std::string(*type);
}

}  // namespace ostrel::transfers
