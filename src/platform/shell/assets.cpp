/*
 * Answers a request path with a decompressed file from a table built into the program. serve_asset
 * looks up the path and its fallbacks in an AssetIndex, inflates the hit, picks a media type by
 * file name and gives pages a policy from build_csp. A miss on every candidate and a failed
 * decompression both end in nullopt.
 */
#include "platform/shell/assets.hpp"

#include <brotli/decode.h>
#include <spdlog/spdlog.h>

namespace ostrel::shell {

// Directives come out in the map's key order. Hashes are only appended to a script-src that
// exists: with {default-src: 'self'; script-src: 'self'} and one hash H the result is "default-src
// 'self'; script-src 'self' H".
std::string build_csp(const CspDirectives& directives, std::span<const std::string_view> script_hashes) {
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) out += " " + s;
    if (name == "script-src") {
      for (auto h : script_hashes) {
        out += " ";
        out += h;
      }
    }
  }
  return out;
}

std::string content_type_for(std::string_view key) {
  auto ends = [&](std::string_view s) { return key.size() >= s.size() && key.substr(key.size() - s.size()) == s; };
  if (ends(".html")) return "text/html";
  if (ends(".css")) return "text/css";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

std::optional<std::vector<unsigned char>> brotli_decompress(const unsigned char* data, std::size_t size,
                                                            std::size_t expected_size) {
  std::vector<unsigned char> out(expected_size);
  std::size_t out_size = expected_size;
  // The buffer holds exactly expected_size bytes, so a longer stream fails in the decoder; a
  // shorter one succeeds with a smaller out_size, which the second test rejects.
  if (BrotliDecoderDecompress(size, data, &out_size, out.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
      out_size != expected_size) {
    return std::nullopt;
  }
  return out;
}

namespace {

// A request path as a log line shows it: control bytes as \xNN.
std::string printable(std::string_view text) {
  std::string out;
  // Unsigned, so that bytes from 0x80 up count as printable and UTF-8 passes unchanged; a newline
  // becomes \x0a.
  for (unsigned char c : text) {
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace

AssetIndex::AssetIndex(std::span<const EmbeddedAsset> table) {
  by_path_.reserve(table.size());
  // When two entries share a path, emplace keeps the first.
  for (const auto& a : table) by_path_.emplace(a.path, &a);
}

const EmbeddedAsset* AssetIndex::find(std::string_view path) const {
  auto it = by_path_.find(path);
  return it == by_path_.end() ? nullptr : it->second;
}

const AssetIndex& embedded_asset_index() {
  static const AssetIndex index(embedded_assets());
  return index;
}

std::optional<ServedAsset> serve_asset(const AssetIndex& index, std::string_view request_path,
                                       const CspDirectives& csp, std::span<const std::string_view> page_hashes) {
  std::string path(request_path);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  // For "/settings" the lookups are /settings, /settings.html, /settings/index.html and
  // /index.html, stopping at the first hit.
  const EmbeddedAsset* hit = index.find("/" + path);
  for (const std::string& fallback : {path + ".html", path + "/index.html", std::string("index.html")}) {
    if (hit) break;
    hit = index.find("/" + fallback);
    spdlog::debug("no embedded file /{}: /{} {}", printable(path), printable(fallback), hit ? "served instead" : "not found either");
  }
  if (!hit) return std::nullopt;
  auto body = brotli_decompress(hit->data, hit->size, hit->plain_size);
  if (!body) return std::nullopt;
  ServedAsset out;
  out.key = std::string(hit->path);
  out.body = std::move(*body);
  out.content_type = content_type_for(out.key);
  // The key found decides, not the path requested: a route that fell back to /index.html gets the
  // page hashes too.
  if (out.key.ends_with(".html")) out.csp = build_csp(csp, out.key == "/index.html" ? page_hashes : std::span<const std::string_view>{});
  return out;
}

}  // namespace ostrel::shell
