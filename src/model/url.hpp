// A URL parser for absolute URLs that follows the WHATWG URL Standard's basic URL parser (no base
// URL, no state override) on what the endpoint checks and the S3 client need: scheme, credentials,
// host (domain through UTS #46 to ASCII, IPv4 with its number forms, IPv6), port, path, query and
// fragment. The path is kept as written after the host (backslashes of special schemes become
// "/", tabs and newlines are dropped); dot segments are not resolved and nothing is re-encoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::model {

struct ParsedUrl {
  std::string scheme;                // lower case, without ":"
  std::string username;              // as written (not decoded)
  std::string password;              // as written; empty when none
  std::optional<std::string> host;   // serialised host; none for URLs without an authority
  std::optional<std::uint16_t> port; // none when absent or the scheme's default port
  std::string path;                  // "/" for a special URL without a path
  std::optional<std::string> query;  // without "?"; present (maybe empty) when "?" was written
  std::optional<std::string> fragment;  // without "#"; present (maybe empty) when "#" was written

  bool special() const noexcept;
};

// Parses an absolute URL. None when the text is no valid absolute URL.
std::optional<ParsedUrl> parse_url(std::string_view text);

// The scheme is one of http, https, ws, wss, ftp, file.
bool is_special_scheme(std::string_view scheme) noexcept;

}  // namespace ostrel::model
