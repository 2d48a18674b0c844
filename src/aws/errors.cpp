/*
 * Turns failed storage requests and failed credential loading into application errors with a code,
 * a message for the user, a technical detail and a retry flag. classify_sdk_error is the main
 * path: a credentials error among the causes wins, then the kind of failure decides, and an error
 * answered by the service is looked up by its code first and its HTTP status second. Listings go
 * through classify_listing_error, which takes that result and reconsiders only a wrong-region
 * verdict. The functions keep no state between calls; what they share is a constant table and
 * constant messages.
 */
#include "aws/errors.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "platform/base/utf8.hpp"

namespace ostrel::aws {

using core::AppError;
using core::ErrorCode;
using core::new_app_error;

namespace {

// Used by the code table and by classify_status, so a refusal reads the same whether or not the
// service named a code. The same holds for kUnsupported and kPrecondition.
constexpr std::string_view kAccessDenied =
    "Access denied. The credentials for this connection are not permitted to perform this action.";
constexpr std::string_view kUnsupported = "This storage provider does not support that operation.";
constexpr std::string_view kPrecondition = "The object changed while the operation was in progress.";
// Covers both a request that timed out on this side and the service's own RequestTimeout answer.
constexpr std::string_view kTimedOut = "The request timed out.";
constexpr std::string_view kConnectionTimedOut = "The connection timed out.";
constexpr std::string_view kRedirected = "The storage endpoint redirected the request elsewhere. Check the endpoint URL.";
constexpr std::string_view kUnreachable =
    "Could not reach the storage endpoint. Check the network connection and endpoint URL.";

// Which statuses a code row admits.
enum class StatusRule { any, only_400, only_400_or_403 };

// A row applies only when the code text matches exactly, case included, and the rule admits the
// HTTP status.
struct CodeRow {
  std::string_view code_text;
  StatusRule rule;
  ErrorCode code;
  std::string_view message;
};

constexpr std::string_view kNoSuchKey = "The object does not exist.";
constexpr std::string_view kRejected =
    "The credentials were rejected. Check the access key, secret key, and session token.";
constexpr std::string_view kExpired =
    "The session credentials have expired. Refresh or update the credentials and try again.";
constexpr std::string_view kThrottling =
    "The storage service is throttling requests. Ostrel will back off and retry.";
constexpr std::string_view kWrongRegion = "The bucket is in a different region than the one requested.";
constexpr std::string_view kBadName =
    "The storage provider does not accept this object name or argument.";
constexpr std::string_view kInternal =
    "The storage service reported an internal error. Try again shortly.";

// The code texts are distinct, so the order of the rows does not affect a lookup. A second row for
// the same text would be reached only for statuses that the first one's rule refuses. Rules other
// than any keep a code from deciding under an unexpected status: InvalidArgument with 400 blames
// the name or argument, while with 409 it is passed over and the status makes it a Conflict.
constexpr auto kCodeTable = std::to_array<CodeRow>({
    {"NotFound", StatusRule::any, ErrorCode::NoSuchKey, kNoSuchKey},
    {"NoSuchKey", StatusRule::any, ErrorCode::NoSuchKey, kNoSuchKey},
    {"NoSuchVersion", StatusRule::any, ErrorCode::NoSuchKey, kNoSuchKey},
    {"NoSuchBucket", StatusRule::any, ErrorCode::NoSuchBucket, "The bucket does not exist."},
    {"NoSuchUpload", StatusRule::any, ErrorCode::NotFound,
     "The multipart upload no longer exists (it may have been aborted or completed)."},
    {"AccessDenied", StatusRule::any, ErrorCode::AccessDenied, kAccessDenied},
    {"AllAccessDisabled", StatusRule::any, ErrorCode::AccessDenied, kAccessDenied},
    {"AccountProblem", StatusRule::any, ErrorCode::AccessDenied, kAccessDenied},
    {"Forbidden", StatusRule::any, ErrorCode::AccessDenied, kAccessDenied},
    {"InvalidAccessKeyId", StatusRule::any, ErrorCode::InvalidCredentials, kRejected},
    {"SignatureDoesNotMatch", StatusRule::any, ErrorCode::InvalidCredentials, kRejected},
    {"InvalidToken", StatusRule::any, ErrorCode::InvalidCredentials, kRejected},
    {"InvalidClientTokenId", StatusRule::any, ErrorCode::InvalidCredentials, kRejected},
    {"UnrecognizedClientException", StatusRule::any, ErrorCode::InvalidCredentials, kRejected},
    // Amazon S3 answers a skewed clock with 403, other services with 400.
    {"RequestTimeTooSkewed", StatusRule::only_400_or_403, ErrorCode::InvalidCredentials,
     "The request was rejected because this computer's clock is out of sync."},
    {"ExpiredToken", StatusRule::any, ErrorCode::ExpiredCredentials, kExpired},
    {"TokenRefreshRequired", StatusRule::any, ErrorCode::ExpiredCredentials, kExpired},
    {"ExpiredTokenException", StatusRule::any, ErrorCode::ExpiredCredentials, kExpired},
    {"RequestExpired", StatusRule::any, ErrorCode::ExpiredCredentials, kExpired},
    {"SlowDown", StatusRule::any, ErrorCode::Throttled, kThrottling},
    {"Throttling", StatusRule::any, ErrorCode::Throttled, kThrottling},
    {"ThrottlingException", StatusRule::any, ErrorCode::Throttled, kThrottling},
    {"RequestLimitExceeded", StatusRule::any, ErrorCode::Throttled, kThrottling},
    {"TooManyRequests", StatusRule::any, ErrorCode::Throttled, kThrottling},
    {"RequestThrottled", StatusRule::any, ErrorCode::Throttled, kThrottling},
    {"RequestTimeout", StatusRule::only_400, ErrorCode::Timeout, kTimedOut},
    {"BucketNotEmpty", StatusRule::any, ErrorCode::BucketNotEmpty,
     "The bucket is not empty. Delete all objects (and versions) first."},
    {"BucketAlreadyExists", StatusRule::any, ErrorCode::AlreadyExists,
     "That bucket name is already taken. Bucket names are globally unique."},
    {"BucketAlreadyOwnedByYou", StatusRule::any, ErrorCode::AlreadyExists,
     "You already own a bucket with that name."},
    {"PermanentRedirect", StatusRule::any, ErrorCode::WrongRegion, kWrongRegion},
    {"AuthorizationHeaderMalformed", StatusRule::any, ErrorCode::WrongRegion, kWrongRegion},
    {"IllegalLocationConstraintException", StatusRule::any, ErrorCode::WrongRegion, kWrongRegion},
    {"PreconditionFailed", StatusRule::any, ErrorCode::PreconditionFailed, kPrecondition},
    {"InvalidObjectState", StatusRule::any, ErrorCode::ArchivedObject,
     "The object is archived (e.g. Glacier). Restore it before downloading or copying."},
    {"NotImplemented", StatusRule::any, ErrorCode::Unsupported, kUnsupported},
    {"XNotImplemented", StatusRule::any, ErrorCode::Unsupported, kUnsupported},
    {"MethodNotAllowed", StatusRule::any, ErrorCode::Unsupported, kUnsupported},
    {"EntityTooLarge", StatusRule::any, ErrorCode::InvalidInput, "The object is too large for this operation."},
    {"InvalidBucketName", StatusRule::any, ErrorCode::InvalidInput, "The bucket name is not valid."},
    {"XMinioInvalidObjectName", StatusRule::only_400, ErrorCode::InvalidInput, kBadName},
    {"InvalidObjectName", StatusRule::only_400, ErrorCode::InvalidInput, kBadName},
    {"InvalidArgument", StatusRule::only_400, ErrorCode::InvalidInput, kBadName},
    {"KeyTooLongError", StatusRule::any, ErrorCode::InvalidInput, "The object key is longer than 1024 bytes."},
    {"InternalError", StatusRule::any, ErrorCode::Service, kInternal},
    {"ServiceUnavailable", StatusRule::any, ErrorCode::Service, kInternal},
    {"InternalFailure", StatusRule::any, ErrorCode::Service, kInternal},
});

bool admits(StatusRule rule, int status) {
  switch (rule) {
    case StatusRule::any: return true;
    case StatusRule::only_400: return status == 400;
    case StatusRule::only_400_or_403: return status == 400 || status == 403;
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers that
  // check enum switches can point out an enumerator added without a case.
  return false;
}

// Sets the retry flag explicitly, replacing whatever new_app_error chose for the code, because the
// same code can be worth retrying in one case and not in another. Without a detail, none is
// attached.
AppError make(ErrorCode code, std::string_view message, std::optional<std::string_view> detail,
              bool retryable) {
  AppError e = new_app_error(code, message);
  if (detail) e.with_detail(*detail);
  e.retryable = retryable;
  return e;
}

}  // namespace

// Fallback for answers whose code is absent or not in the table. It yields no retry flag; the
// callers work that out themselves.
ServiceClass classify_status(int status) {
  switch (status) {
    case 301:
    case 307: return {ErrorCode::WrongRegion, "The bucket is in a different region."};
    case 400: return {ErrorCode::InvalidInput, "The request was rejected by the storage service."};
    case 401:
    case 403: return {ErrorCode::AccessDenied, kAccessDenied};
    case 404: return {ErrorCode::NotFound, "Not found."};
    case 405:
    case 501: return {ErrorCode::Unsupported, kUnsupported};
    case 409: return {ErrorCode::Conflict, "The request conflicts with the current state of the resource."};
    case 412: return {ErrorCode::PreconditionFailed, kPrecondition};
    case 429:
    case 503: return {ErrorCode::Throttled, "The storage service is busy. Ostrel will back off and retry."};
    default: break;
  }
  // 501 and 503 have returned above, so this covers the rest of the range, such as 500, 502 and
  // 504. Statuses that fit nowhere, such as 302 or 418, get the last line.
  if (status >= 500 && status <= 599) {
    return {ErrorCode::Service, "The storage service reported an error. Try again shortly."};
  }
  return {ErrorCode::Service, "The storage service returned an unexpected error."};
}

namespace {

// The pointer refers to the constant table and stays valid for the whole run. Null means that the
// code is absent, unknown, or refused for this status.
const CodeRow* code_row(std::optional<std::string_view> code, int status) {
  if (!code) return nullptr;
  for (const CodeRow& row : kCodeTable) {
    if (row.code_text == *code && admits(row.rule, status)) return &row;
  }
  return nullptr;
}

bool names_code_row(std::optional<std::string_view> code, int status) { return code_row(code, status) != nullptr; }

}  // namespace

// With code RequestTimeout, status 400 matches the row and gives Timeout; status 503 is refused by
// the row's rule, so classify_status gives Throttled.
ServiceClass classify_service_error(std::optional<std::string_view> code, int status) {
  if (const CodeRow* row = code_row(code, status)) return {row->code, row->message};
  return classify_status(status);
}

// Joins the text and its causes, outermost first, with ": ". The parts are views into the
// arguments, which is fine because they are joined before the return.
std::string error_chain_text(std::string_view text, std::span<const std::string> causes) {
  std::vector<std::string_view> parts{text};
  for (const std::string& c : causes) {
    // The text itself counts, so at most six causes follow it. Skipped repeats do not use up the
    // limit.
    if (parts.size() >= 7) break;
    // Only neighbours are compared: text "a" with causes "a", "b", "a" gives "a: b: a".
    if (c == parts.back()) continue;
    parts.push_back(c);
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(": ");
    out.append(parts[i]);
  }
  return out;
}

std::string error_chain_text(const s3::Failure& failure) {
  std::vector<std::string> causes;
  causes.reserve(failure.causes.size());
  for (const auto& c : failure.causes) causes.push_back(c.text);
  return error_chain_text(failure.text, causes);
}

// A timeout is the one kind marked retryable, and the one whose chain is left out of the detail.
// The two kinds that leave the switch share the general message, with a login hint added when the
// texts point to single sign-on.
AppError credentials_error(s3::CredentialsErrorKind kind, std::string_view text,
                           std::span<const std::string> causes) {
  using K = s3::CredentialsErrorKind;
  const std::string chain = error_chain_text(text, causes);
  switch (kind) {
    case K::not_loaded:
      return make(ErrorCode::MissingCredentials, "No credentials could be found for this connection.", chain,
                  false);
    case K::provider_timed_out:
      return make(ErrorCode::Timeout, "Timed out while loading credentials.", std::nullopt, true);
    case K::invalid_configuration:
      return make(ErrorCode::InvalidCredentials, "The credential configuration is invalid.", chain, false);
    case K::provider_error:
    case K::unhandled: break;
  }
  if (!about_single_sign_on(text, causes))
    return make(ErrorCode::InvalidCredentials, "Credentials could not be loaded.", chain, false);
  return make(ErrorCode::InvalidCredentials,
              "Credentials could not be loaded. For SSO profiles, run `aws sso login` and try again.", chain,
              false);
}

// Looks for fixed, case-sensitive fragments in the text and in each cause, since the error kind
// does not tell which provider failed. A hit only changes the message, not the code or the retry
// flag.
bool about_single_sign_on(std::string_view text, std::span<const std::string> causes) {
  const auto names_it = [](std::string_view t) {
    return t.find("single sign-on") != std::string_view::npos || t.find("sso_") != std::string_view::npos ||
           t.find("sso-session") != std::string_view::npos;
  };
  if (names_it(text)) return true;
  for (const std::string& c : causes)
    if (names_it(c)) return true;
  return false;
}

AppError credentials_error(const s3::CredentialsError& e) { return credentials_error(e.kind, e.text, e.causes); }

std::optional<std::string> bucket_region_header(const s3::Headers& headers) {
  auto v = headers.get("x-amz-bucket-region");
  if (!v) return std::nullopt;
  // The value ends up in error details, so one that is not valid UTF-8 is treated as if the header
  // were missing.
  if (!utf8_valid(*v)) return std::nullopt;
  return std::string(*v);
}

AppError cancelled_error() { return new_app_error(ErrorCode::Cancelled, "The operation was cancelled."); }

// Missing credentials and AccessDenied do not count: in the first case nothing was there to
// reject, in the second the credentials lacked permission.
bool is_credential_rejection(const AppError& e) noexcept {
  return e.code == ErrorCode::InvalidCredentials || e.code == ErrorCode::ExpiredCredentials;
}

// Checks run from the most specific to the most general, and the first match returns. Moving a
// general branch up would hide the special cases after it.
AppError classify_sdk_error(const s3::Failure& failure) {
  // A credentials-provider error anywhere in the chain decides.
  for (std::size_t i = 0; i < failure.causes.size(); ++i) {
    const auto& c = failure.causes[i];
    if (!c.credentials) continue;
    // Only the causes below the credentials error are passed on, so the detail starts there. With
    // causes A, B (credentials) and C, it becomes "B: C" and A is dropped.
    std::vector<std::string> rest;
    for (std::size_t k = i + 1; k < failure.causes.size(); ++k) rest.push_back(failure.causes[k].text);
    return credentials_error(*c.credentials, c.text, rest);
  }

  using FK = s3::FailureKind;
  switch (failure.kind) {
    case FK::construction:
      return make(ErrorCode::InvalidInput, "The request could not be built.", error_chain_text(failure), false);
    case FK::timeout:
      return make(ErrorCode::Timeout, kTimedOut, error_chain_text(failure), true);
    case FK::dispatch:
      // Must come before the timeout and network branches, which would report the user's own
      // cancellation as a retryable failure.
      if (failure.cancelled || failure.connector == s3::ConnectorErrorKind::user) return cancelled_error();
      // Connect, read and stall timeouts alike.
      if (failure.connector == s3::ConnectorErrorKind::timeout) {
        return make(ErrorCode::Timeout, kConnectionTimedOut, error_chain_text(failure), true);
      }
      // Tested before the general network error because it is not retryable: the certificate stays
      // untrusted until the endpoint or the CA bundle changes.
      if (failure.untrusted_certificate_host) {
        return make(ErrorCode::Network,
                    fmt::format("The TLS certificate of {} was not trusted, so no connection was made. Check the "
                                "endpoint URL, or set a CA bundle that trusts it: the AWS_CA_BUNDLE environment variable, or "
                                "ca_bundle in the AWS CLI profile.",
                                *failure.untrusted_certificate_host),
                    error_chain_text(failure), false);
      }
      return make(ErrorCode::Network, kUnreachable, error_chain_text(failure), true);
    case FK::stream:
      // The body broke after the response started: the connection stalled or failed mid-transfer.
      if (failure.connector == s3::ConnectorErrorKind::timeout) {
        return make(ErrorCode::Timeout, kConnectionTimedOut, error_chain_text(failure), true);
      }
      return make(ErrorCode::Network, kUnreachable, error_chain_text(failure), true);
    case FK::response: {
      // For answers that could not be read, the status alone decides on a retry. An unreadable 200
      // is therefore classed as Service but not retried.
      const bool retry = failure.status == 429 || failure.status >= 500;
      if (failure.body_over_limit) {
        // Not unreadable but too large to be read: an answer says so, an error keeps its status's class.
        const std::size_t limit = *failure.body_over_limit;
        // A limit of whole MiB is shown as such: 2,097,152 gives "2 MiB", while 1,500,000 gives
        // "1500000 bytes".
        const std::string size = limit % (1u << 20) == 0 ? fmt::format("{} MiB", limit >> 20) : fmt::format("{} bytes", limit);
        const std::string detail =
            fmt::format("HTTP {}; the response body is larger than the {} that are read", failure.status, size);
        if (failure.status >= 200 && failure.status < 300)
          return make(ErrorCode::Service, "The storage service sent an answer too large to be read.", detail, false);
        // An error status still tells what went wrong without its body, so a 403 remains
        // AccessDenied even when the body was too large.
        const ServiceClass sc = classify_status(failure.status);
        return make(sc.code, sc.message, detail, retry);
      }
      const ServiceClass sc = classify_status(failure.status);
      // The reader's own cause, when it gave one beyond the unreadable answer.
      const std::string detail = failure.causes.size() > 1
                                     ? fmt::format("HTTP {}; {}", failure.status, failure.causes.back().text)
                                     : fmt::format("HTTP {}; the response could not be parsed", failure.status);
      return make(sc.code, sc.message, detail, retry);
    }
    case FK::service: break;
  }

  std::optional<std::string_view> code;
  // A view into the failure, which outlives every use of it here.
  if (failure.code) code = *failure.code;
  const ServiceClass sc = classify_service_error(code, failure.status);
  // Builds up as "HTTP 403, AccessDenied: text from the service", leaving out whichever parts the
  // service did not send.
  std::string detail = fmt::format("HTTP {}", failure.status);
  if (failure.code) detail += ", " + *failure.code;
  if (failure.message) detail += ": " + *failure.message;
  if (sc.code == ErrorCode::WrongRegion) {
    if (auto region = bucket_region_header(failure.headers)) detail += " (bucket region: " + *region + ")";
  }
  // A redirect that neither carries a code from the table nor names a region says nothing about
  // the bucket's region. A bare 301 would otherwise stay WrongRegion through its status; one with
  // PermanentRedirect does stay so. 304 is left out because it means "not modified" and leads
  // nowhere.
  if (failure.status >= 300 && failure.status < 400 && failure.status != 304 && !names_code_row(code, failure.status) &&
      !bucket_region_header(failure.headers) && !failure.region) {
    // The target is cut at the "?", since the query of a presigned URL carries its signature.
    // Without a "?" the whole value is kept.
    if (auto to = failure.headers.get("Location")) detail += fmt::format(" (to {})", to->substr(0, to->find('?')));
    // Not retryable, unlike other Service errors on this path: the endpoint URL has to be
    // corrected first.
    return make(ErrorCode::Service, kRedirected, detail, false);
  }
  // Here the class decides, not the status: RequestTimeout with status 400 is retried, while a 501
  // is Unsupported and is not.
  const bool retry =
      sc.code == ErrorCode::Throttled || sc.code == ErrorCode::Timeout || sc.code == ErrorCode::Service;
  return make(sc.code, sc.message, detail, retry);
}

// Keeps WrongRegion only when the answer names a region other than the one used, so that a switch
// of region can help. For a listing in us-east-1, a header naming eu-west-1 keeps it; a header
// naming us-east-1, or no region at all, turns it into the redirect error about the endpoint URL.
AppError classify_listing_error(const s3::Failure& failure, std::string_view region) {
  AppError e = classify_sdk_error(failure);
  if (e.code != ErrorCode::WrongRegion) return e;
  const std::optional<std::string> named = bucket_region_header(failure.headers);
  // Either source is enough: the response header or the region recorded in the failure.
  if ((named && *named != region) || (failure.region && *failure.region != region)) return e;
  // Code, message and retry flag change together to match the redirect error of
  // classify_sdk_error. The detail stays as it was built there.
  e.code = ErrorCode::Service;
  e.message = std::string(kRedirected);
  e.retryable = false;
  return e;
}

}  // namespace ostrel::aws
