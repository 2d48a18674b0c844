// Classification of every failed S3 or STS request into an AppError with a fixed message.
//
// The classifier only maps; it never drops cached clients or retries anything. Messages and
// details pass redact_secrets.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/s3/error.hpp"

namespace ostrel::aws {

using core::AppError;
using core::ErrorCode;

struct ServiceClass {
  ErrorCode code;
  std::string_view message;
};

// The failure of one S3 (or STS) operation. A redirect that names no region (neither
// x-amz-bucket-region nor the error document's Region) says nothing about where a bucket is: an
// answer of 300 to 399 (304 aside) that no code row decides is service "The storage endpoint
// redirected the request elsewhere. Check the endpoint URL.", not retryable, its detail naming
// where it pointed (the Location without its query). A response failure's detail names the
// reader's own cause when it gave one. A TLS certificate that was not trusted is network, not
// retryable, with a message naming the host.
AppError classify_sdk_error(const s3::Failure& failure);
// The same for a listing request sent for `region` (ListBuckets, ListObjectsV2): a wrong_region
// failure that names no other region, neither in x-amz-bucket-region nor in the error document's
// Region, says nothing about where a bucket is (a redirect of the endpoint, a redirect back to the
// region it came from): it becomes service "The storage endpoint redirected the request
// elsewhere. Check the endpoint URL.", not retryable, detail unchanged. One that names another
// region stays wrong_region.
AppError classify_listing_error(const s3::Failure& failure, std::string_view region);

// A credentials-provider error: its kind, display text and further causes (outermost first).
AppError credentials_error(s3::CredentialsErrorKind kind, std::string_view text,
                           std::span<const std::string> causes = {});
AppError credentials_error(const s3::CredentialsError& e);

// True when a credentials failure's texts are about single sign-on (the resolver names it, or the
// sso_ settings and sso-session sections of the AWS CLI files): the failures that signing in
// with the AWS CLI can mend.
bool about_single_sign_on(std::string_view text, std::span<const std::string> causes);

// The error's text followed by its causes' texts, joined with ": "; a text equal to the one taken
// just before it is skipped; at most 7 parts.
std::string error_chain_text(std::string_view text, std::span<const std::string> causes);
std::string error_chain_text(const s3::Failure& failure);

// The code table (exact, case-sensitive code texts), falling back to the status table.
ServiceClass classify_service_error(std::optional<std::string_view> code, int status);
// The status table alone.
ServiceClass classify_status(int status);

// x-amz-bucket-region of a response, when present and valid UTF-8.
std::optional<std::string> bucket_region_header(const s3::Headers& headers);

// invalid_input text of a request that names no bucket.
inline constexpr std::string_view kChooseBucketFirst = "Choose a bucket first.";

// The failure a cancelled operation answers: cancelled "The operation was cancelled.".
AppError cancelled_error();

// True for invalid_credentials and expired_credentials: the codes after which a listing drops
// the profile's cached clients.
bool is_credential_rejection(const AppError& e) noexcept;

}  // namespace ostrel::aws
