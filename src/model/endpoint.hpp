// Checks of a custom endpoint URL (profile validation and the S3 client builder). The bucket-name
// check lives with the other name checks in model/keys.hpp.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace ostrel::model {

using core::Result;
using core::Status;

// The example ending the "full URL" message.
inline constexpr std::string_view kExampleEndpoint = "https://s3.example.com";

// The text (not trimmed) must parse as an absolute URL, use https (http only when
// allow_insecure_http), name a host, carry no credentials and no query or fragment (even empty).
// A path and a port are allowed. Failures are invalid_input without detail, first failing check.
Status validate_endpoint(std::string_view endpoint, bool allow_insecure_http);

// The endpoint as validate_endpoint reads it, serialised: "scheme://host[:port][/path]" with the
// host as the URL parser gives it (lower case, a non-ASCII name in its IDNA form, an IPv4 number
// in dotted decimal), no default port, the path's bytes outside the URL path set percent-encoded
// and its trailing slashes dropped. This text is what profiles store and the S3 client reads;
// it reads back to itself. Refusals as validate_endpoint's.
Result<std::string> canonical_endpoint(std::string_view endpoint, bool allow_insecure_http);

// Whether requests to an endpoint of this scheme may go over plain HTTP: an http endpoint of a
// profile that allows insecure HTTP, or one taken as configured outside the profiles.
bool plain_http_allowed(std::string_view scheme, bool allow_insecure_http);

}  // namespace ostrel::model
