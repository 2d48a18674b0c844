/*
 * Decides which host S3 requests go to and builds their URLs. resolve_endpoint() turns the
 * client's settings into a scheme, host, optional port and base path, either from the region or
 * from a configured endpoint URL, and refuses input that could change the meaning of the URL.
 * object_url() then joins those parts with a bucket, key and query, putting the bucket in the host
 * name where that works and in the path otherwise.
 */
#include <cstdlib>

#include "platform/base/ascii.hpp"
#include "platform/s3/client.hpp"
#include "platform/s3/url.hpp"

namespace ostrel::s3 {

std::optional<std::string> endpoint_url_from_env(
    const std::function<const char*(const char*)>& getenv_fn) {
  auto get = [&](const char* n) -> std::optional<std::string> {
    const char* v = getenv_fn ? getenv_fn(n) : std::getenv(n);
    // A variable set to the empty string counts as unset, so an empty AWS_ENDPOINT_URL_S3 falls
    // through to AWS_ENDPOINT_URL.
    if (!v || !*v) return std::nullopt;
    return std::string(v);
  };
  if (auto ig = get("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS"); ig && ascii_iequals(*ig, "true"))
    return std::nullopt;
  if (auto v = get("AWS_ENDPOINT_URL_S3")) return v;
  return get("AWS_ENDPOINT_URL");
}

S3Result<ResolvedEndpoint> resolve_endpoint(const ClientConfig& cfg) {
  ResolvedEndpoint ep;
  if (!cfg.endpoint_url) {
    if (cfg.region.empty())
      return std::unexpected(construction_failure("no region is set for the S3 client"));
    // The region becomes part of the host name, so a dot, slash or colon in it would point the
    // request at another host.
    for (char c : cfg.region)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-'))
        return std::unexpected(construction_failure("the region name is not valid"));
    ep.scheme = "https";
    // China regions live under their own domain: "cn-north-1" gives
    // s3.cn-north-1.amazonaws.com.cn, while "eu-west-1" gives s3.eu-west-1.amazonaws.com.
    bool cn = cfg.region.rfind("cn-", 0) == 0;
    ep.host = "s3." + cfg.region + (cn ? ".amazonaws.com.cn" : ".amazonaws.com");
    return ep;
  }
  auto u = split_url(*cfg.endpoint_url);
  if (!u || u->host.empty())
    return std::unexpected(construction_failure("the endpoint URL is not valid"));
  if (u->scheme != "https" && u->scheme != "http")
    return std::unexpected(construction_failure("the endpoint URL must use https"));
  // The separate search for '?' also catches a URL that ends in a bare question mark, whose query
  // is empty.
  if (u->has_userinfo || !u->query.empty() || u->has_fragment ||
      cfg.endpoint_url->find('?') != std::string::npos)
    return std::unexpected(
        construction_failure("the endpoint URL must not carry credentials, a query or a fragment"));
  // The endpoint comes serialised by a URL parser: an ASCII host name, an IPv4 address or a
  // bracketed IPv6 address, and a path without blanks, controls or backslashes. Anything else
  // would be read here as another host than the one that was checked.
  const bool bracketed = u->host.front() == '[';
  for (char c : u->host) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
                    (bracketed && (c == ':' || c == '[' || c == ']'));
    if (!ok) return std::unexpected(construction_failure("the endpoint URL is not valid"));
  }
  for (char c : u->path)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F || c == '\\')
      return std::unexpected(construction_failure("the endpoint URL is not valid"));
  ep.scheme = u->scheme;
  ep.host = ascii_lowered(u->host);
  ep.port = u->port;
  // object_url() adds its own slash after the base path, so trailing ones are dropped: "/store/"
  // becomes "/store" and "/" becomes empty.
  std::string base = u->path;
  while (!base.empty() && base.back() == '/') base.pop_back();
  ep.base_path = base;
  ep.custom = true;
  return ep;
}

// Tells whether the bucket name can stand as a host name prefix: 3 to 63 lowercase letters,
// digits, dots and hyphens, with no empty label and no label that starts or ends with a hyphen.
// Names that read as an IP address are refused too.
bool dns_compatible_bucket(std::string_view b) {
  if (b.size() < 3 || b.size() > 63) return false;
  for (char c : b)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  if (b.front() == '-' || b.front() == '.' || b.back() == '-' || b.back() == '.') return false;
  if (b.find("..") != std::string_view::npos || b.find(".-") != std::string_view::npos ||
      b.find("-.") != std::string_view::npos)
    return false;
  if (is_ip_host(b)) return false;
  return true;
}

std::string encode_key(std::string_view key) { return uri_encode(key, true); }

std::string copy_source_header(std::string_view bucket, std::string_view key,
                               const std::optional<std::string>& version_id) {
  std::string s = uri_encode(bucket) + "/" + encode_key(key);
  if (version_id) s += "?versionId=" + uri_encode(*version_id);
  return s;
}

namespace {

std::string authority(const ResolvedEndpoint& ep, std::string_view host_prefix) {
  std::string a;
  if (!host_prefix.empty()) {
    a += host_prefix;
    a += '.';
  }
  a += ep.host;
  if (ep.port) a += ":" + std::to_string(*ep.port);
  return a;
}

}  // namespace

std::string object_url(const ResolvedEndpoint& ep, bool force_path_style, std::string_view bucket,
                       std::string_view key, std::string_view query) {
  // Over https a dotted bucket goes in the path, because a wildcard certificate covers one label
  // only: "a.b" in front of the host would fail the name check. An IP address cannot take a prefix
  // at all.
  bool virtual_host = !bucket.empty() && !force_path_style && dns_compatible_bucket(bucket) &&
                      !(ep.scheme == "https" && bucket.find('.') != std::string_view::npos) &&
                      !is_ip_host(ep.host);
  std::string url = ep.scheme + "://";
  // With host h:9000, base path "/store", bucket "photos" and key "a.txt", this branch gives
  // photos.h:9000/store/a.txt and the other gives h:9000/store/photos/a.txt.
  if (virtual_host) {
    url += authority(ep, bucket);
    url += ep.base_path;
    url += "/";
    url += encode_key(key);
  } else {
    url += authority(ep, "");
    url += ep.base_path;
    if (bucket.empty()) {
      url += "/";
    } else {
      url += "/";
      url += uri_encode(bucket);
      if (!key.empty()) {
        url += "/";
        url += encode_key(key);
      }
    }
  }
  // The query is appended as it stands, so the caller passes it already encoded and without the
  // leading '?'.
  if (!query.empty()) {
    url += "?";
    url += query;
  }
  return url;
}

}  // namespace ostrel::s3
