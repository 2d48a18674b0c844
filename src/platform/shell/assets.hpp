// The front end's files, embedded Brotli-compressed at build time, and how a request path finds
// one of them.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ostrel::shell {

struct EmbeddedAsset {
  std::string_view path;          // "/index.html", "/assets/..."
  const unsigned char* data;      // one Brotli stream
  std::size_t size;
  std::size_t plain_size;
};

// Generated from the front end's build folder.
std::span<const EmbeddedAsset> embedded_assets();
// Script hash sources of "/index.html" ('sha256-...').
std::span<const std::string_view> embedded_page_hashes();

// A served file: the decompressed body, its media type and, for pages, the policy header.
struct ServedAsset {
  std::string key;
  std::vector<unsigned char> body;
  std::string content_type;
  std::optional<std::string> csp;
};

using CspDirectives = std::map<std::string, std::vector<std::string>>;

// The page's policy with the given hash sources added to script-src.
std::string build_csp(const CspDirectives& directives, std::span<const std::string_view> script_hashes);

// Media type by file name.
std::string content_type_for(std::string_view key);

// A table's files by their path, found in constant time. Refers to the table, which outlives it.
class AssetIndex {
 public:
  explicit AssetIndex(std::span<const EmbeddedAsset> table);
  // The file whose path is `path` ("/index.html"); null when the table has none.
  const EmbeddedAsset* find(std::string_view path) const;

 private:
  std::unordered_map<std::string_view, const EmbeddedAsset*> by_path_;
};

// The index of embedded_assets(), built on first use (any thread).
const AssetIndex& embedded_asset_index();

// Finds a file for a request path: the path without its leading "/" ("" asks for index.html),
// then with ".html", then with "/index.html", then "index.html" itself (each fallback logged at
// debug level). Decompresses it.
std::optional<ServedAsset> serve_asset(const AssetIndex& index, std::string_view request_path,
                                       const CspDirectives& csp, std::span<const std::string_view> page_hashes);

// Decompresses one Brotli stream; nullopt when it is corrupt.
std::optional<std::vector<unsigned char>> brotli_decompress(const unsigned char* data, std::size_t size,
                                                            std::size_t expected_size);

}  // namespace ostrel::shell
