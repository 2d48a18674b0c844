/*
 * Turns an endpoint text into one canonical spelling, or refuses it with the message of the first
 * rule it breaks. The text is parsed once, the parsed parts are checked in a fixed order, and the
 * result is rebuilt from those parts. Validation runs the same path and drops the text, so the two
 * cannot disagree.
 */
#include "model/endpoint.hpp"

#include <string>

#include "model/url.hpp"
#include "platform/base/try.hpp"

namespace ostrel::model {

using core::AppError;
using core::ErrorCode;
using core::fail;
using core::new_app_error;
using core::Result;
using core::Status;

namespace {
std::unexpected<AppError> refuse(std::string_view text) {
  return fail(new_app_error(ErrorCode::InvalidInput, text));
}
}  // namespace

bool plain_http_allowed(std::string_view scheme, bool allow_insecure_http) {
  return scheme == "http" && allow_insecure_http;
}

Result<std::string> canonical_endpoint(std::string_view endpoint, bool allow_insecure_http) {
  auto url = parse_url(endpoint);
  if (!url) {
    std::string msg = "The endpoint must be a full URL, e.g. ";
    msg += kExampleEndpoint;
    return refuse(msg);
  }
  // Comes before the general scheme check so that a refused http endpoint gets the message naming
  // the setting; "ftp" falls through to the next one.
  if (url->scheme == "http" && !plain_http_allowed(url->scheme, allow_insecure_http))
    return refuse(
        "Plain HTTP endpoints are disabled. Enable \"Allow insecure HTTP\" in the advanced settings "
        "if this is a local development server.");
  if (url->scheme != "http" && url->scheme != "https")
    return refuse("The endpoint must use https://.");
  // The host is dereferenced below, so this check has to stay ahead of the rebuilding.
  if (!url->host || url->host->empty()) return refuse("The endpoint URL must include a host.");
  if (!url->username.empty() || !url->password.empty())
    return refuse("Do not put credentials in the endpoint URL. Use the credential fields instead.");
  if (url->query || url->fragment)
    return refuse("The endpoint URL must not contain a query or fragment.");

  std::string out = url->scheme + "://" + *url->host;
  if (url->port) out += ":" + std::to_string(*url->port);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string path;
  for (char ch : url->path) {
    // Without the unsigned cast a byte such as 0xC3 could be negative, pass the range test wrongly
    // and index kHex out of bounds.
    const auto c = static_cast<unsigned char>(ch);
    // The URL Standard's path percent-encode set.
    const bool encode = c <= 0x20 || c >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>' ||
                        c == '?' || c == '`' || c == '{' || c == '}';
    // A space (0x20) becomes "%20". A "%" is copied as it is, so escapes already present are not
    // escaped twice.
    if (encode) {
      path += '%';
      path += kHex[c >> 4];
      path += kHex[c & 15];
    } else {
      path += ch;
    }
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  out += path;
  return out;
}

Status validate_endpoint(std::string_view endpoint, bool allow_insecure_http) {
  TRY_VOID(canonical_endpoint(endpoint, allow_insecure_http));
  return {};
}

}  // namespace ostrel::model
