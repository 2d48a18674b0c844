/*
 * Splits an absolute URL into its parts and builds the Host value from them. split_url cuts from
 * the outside in, first scheme and fragment, then authority, then path and query, so a delimiter
 * in one part is not mistaken for one in another. host_header relies on the lower-cased scheme it
 * leaves.
 */
#include "platform/s3/url.hpp"

#include <arpa/inet.h>

#include <charconv>

#include "platform/base/ascii.hpp"
#include "platform/s3/headers.hpp"

namespace ostrel::s3 {

std::optional<UrlParts> split_url(std::string_view url) {
  UrlParts u;
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  u.scheme = ascii_lowered(url.substr(0, sep));
  for (char c : u.scheme)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
      return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  auto frag = rest.find('#');
  if (frag != std::string_view::npos) {
    u.has_fragment = true;
    rest = rest.substr(0, frag);
  }
  auto auth_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail =
      auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
  // The last "@" counts, so "a@b@h" has the host "h".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.has_userinfo = true;
    authority = authority.substr(at + 1);
  }
  std::string_view hostport = authority;
  std::string_view port_text;
  // An IPv6 address has colons of its own, so the port is looked for only after the bracket:
  // "[::1]:9000" gives "[::1]" and 9000.
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(hostport.substr(0, close + 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else {
    auto colon = hostport.rfind(':');
    if (colon != std::string_view::npos) {
      u.host = std::string(hostport.substr(0, colon));
      port_text = hostport.substr(colon + 1);
    } else {
      u.host = std::string(hostport);
    }
  }
  // "h:" has no port text and leaves the port unset.
  if (!port_text.empty()) {
    int p = 0;
    auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), p);
    // Refuses trailing characters, negative numbers and values beyond 65535, such as "80x", "-1"
    // and "70000".
    if (ec != std::errc() || ptr != port_text.data() + port_text.size() || p < 0 || p > 65535)
      return std::nullopt;
    u.port = p;
  }
  auto q = tail.find('?');
  if (q != std::string_view::npos) {
    u.path = std::string(tail.substr(0, q));
    u.query = std::string(tail.substr(q + 1));
  } else {
    u.path = std::string(tail);
  }
  if (u.path.empty()) u.path = "/";
  return u;
}

std::string host_header(const UrlParts& u) {
  std::string h = u.host;
  if (u.port) {
    // The default depends on the scheme: port 443 is dropped for https but kept for http.
    bool def = (u.scheme == "https" && *u.port == 443) || (u.scheme == "http" && *u.port == 80);
    if (!def) h += ":" + std::to_string(*u.port);
  }
  return h;
}

bool is_ip_host(std::string_view host) {
  if (!host.empty() && host.front() == '[') return true;
  std::string h(host);
  in_addr a4{};
  return inet_pton(AF_INET, h.c_str(), &a4) == 1;
}

}  // namespace ostrel::s3
