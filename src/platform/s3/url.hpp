// Minimal splitting of absolute http(s) URLs as the signer and the transport need it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::s3 {

struct UrlParts {
  std::string scheme;  // lower-case
  std::string host;    // as written (IPv6 with brackets)
  std::optional<int> port;
  std::string path;   // "/" when empty
  std::string query;  // without '?', possibly empty
  bool has_userinfo = false;
  bool has_fragment = false;
};

// Splits scheme://[userinfo@]host[:port][/path][?query][#fragment]; none when not absolute.
std::optional<UrlParts> split_url(std::string_view url);
// host, plus ":port" when the port is not the scheme's default.
std::string host_header(const UrlParts& u);
bool is_ip_host(std::string_view host);

}  // namespace ostrel::s3
