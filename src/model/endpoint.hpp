// Checks of a custom endpoint URL (profile validation and the S3 client builder). The bucket-name
// check lives with the other name checks in model/keys.hpp.
#pragma once

#include <string_view>

#include "core/error.hpp"

namespace ostrel::model {

using core::Status;

// The example ending the "full URL" message.
inline constexpr std::string_view kExampleEndpoint = "https://s3.example.com";

// The text (not trimmed) must parse as an absolute URL, use https (http only when
// allow_insecure_http), name a host, carry no credentials and no query or fragment (even empty).
// A path and a port are allowed. Failures are invalid_input without detail, first failing check.
Status validate_endpoint(std::string_view endpoint, bool allow_insecure_http);

}  // namespace ostrel::model
