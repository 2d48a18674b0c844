/*
 * Turns the headers of a response into typed fields. parse_object_headers fills one ObjectHeaders
 * through small lookup helpers, which keep an absent header apart from an empty one, and leaves
 * the checksum headers to read_checksums. A length or boolean that does not parse leaves its field
 * unset instead of failing the call.
 */
#include <charconv>

#include "platform/base/ascii.hpp"
#include "platform/s3/request_engine.hpp"

namespace ostrel::s3 {

// Copies the value, so the result does not depend on the lifetime of h.
std::optional<std::string> hdr(const Headers& h, std::string_view name) {
  auto v = h.get(name);
  if (!v) return std::nullopt;
  return std::string(*v);
}

// A value other than true or false, such as "1", reads the same as a missing header.
std::optional<bool> hdr_bool(const Headers& h, std::string_view name) {
  auto v = h.get(name);
  if (!v) return std::nullopt;
  if (ascii_iequals(*v, "true")) return true;
  if (ascii_iequals(*v, "false")) return false;
  return std::nullopt;
}

Checksums read_checksums(const Headers& h) {
  Checksums c;
  for (const ChecksumAlgorithm a : kChecksumAlgorithms) c.of(a) = hdr(h, checksum_header_name(a));
  c.type = hdr(h, "x-amz-checksum-type");
  return c;
}

ObjectHeaders parse_object_headers(const Headers& h) {
  ObjectHeaders o;
  if (auto v = h.get("content-length")) {
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    // The number must use up the whole value: "12abc", or a number too big for 64 bits, leaves the
    // length unset.
    if (ec == std::errc() && p == v->data() + v->size()) o.content_length = n;
  }
  if (auto v = h.get("last-modified")) o.last_modified = parse_http_date(*v);
  o.etag = hdr(h, "etag");
  o.version_id = hdr(h, "x-amz-version-id");
  o.content_type = hdr(h, "content-type");
  o.cache_control = hdr(h, "cache-control");
  o.content_disposition = hdr(h, "content-disposition");
  o.content_encoding = hdr(h, "content-encoding");
  o.content_language = hdr(h, "content-language");
  o.expires = hdr(h, "expires");
  o.storage_class = hdr(h, "x-amz-storage-class");
  o.server_side_encryption = hdr(h, "x-amz-server-side-encryption");
  o.sse_kms_key_id = hdr(h, "x-amz-server-side-encryption-aws-kms-key-id");
  o.bucket_key_enabled = hdr_bool(h, "x-amz-server-side-encryption-bucket-key-enabled");
  o.sse_customer_algorithm = hdr(h, "x-amz-server-side-encryption-customer-algorithm");
  o.restore = hdr(h, "x-amz-restore");
  o.archive_status = hdr(h, "x-amz-archive-status");
  o.object_lock_mode = hdr(h, "x-amz-object-lock-mode");
  if (auto v = h.get("x-amz-object-lock-retain-until-date"))
    o.object_lock_retain_until = parse_iso8601(*v);
  o.object_lock_legal_hold = hdr(h, "x-amz-object-lock-legal-hold");
  o.website_redirect_location = hdr(h, "x-amz-website-redirect-location");
  o.delete_marker = hdr_bool(h, "x-amz-delete-marker");
  o.content_range = hdr(h, "content-range");
  o.accept_ranges = hdr(h, "accept-ranges");
  for (const auto& x : h) {
    // The size test skips a bare prefix with no name after it. "X-Amz-Meta-Foo: Bar" is stored as
    // foo = Bar, so names that differ only in case share one entry and the later one wins.
    if (x.name.size() > 11 && ascii_iequals(std::string_view(x.name).substr(0, 11), "x-amz-meta-"))
      o.metadata[ascii_lowered(std::string_view(x.name).substr(11))] = x.value;
  }
  o.checksums = read_checksums(h);
  o.raw = h;
  return o;
}

}  // namespace ostrel::s3
