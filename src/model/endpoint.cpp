#include "model/endpoint.hpp"

#include <string>

#include "model/url.hpp"

namespace ostrel::model {

using core::AppError;
using core::ErrorCode;
using core::fail;
using core::new_app_error;
using core::Status;

namespace {
std::unexpected<AppError> refuse(std::string_view text) {
  return fail(new_app_error(ErrorCode::InvalidInput, text));
}
}  // namespace

Status validate_endpoint(std::string_view endpoint, bool allow_insecure_http) {
  auto url = parse_url(endpoint);
  if (!url) {
    std::string msg = "The endpoint must be a full URL, e.g. ";
    msg += kExampleEndpoint;
    return refuse(msg);
  }
  if (url->scheme == "http" && !allow_insecure_http)
    return refuse(
        "Plain HTTP endpoints are disabled. Enable \"Allow insecure HTTP\" in the advanced settings "
        "if this is a local development server.");
  if (url->scheme != "http" && url->scheme != "https")
    return refuse("The endpoint must use https://.");
  if (!url->host || url->host->empty()) return refuse("The endpoint URL must include a host.");
  if (!url->username.empty() || !url->password.empty())
    return refuse("Do not put credentials in the endpoint URL. Use the credential fields instead.");
  if (url->query || url->fragment)
    return refuse("The endpoint URL must not contain a query or fragment.");
  return {};
}

}  // namespace ostrel::model
