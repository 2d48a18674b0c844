#include "aws/errors.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/s3/client.hpp"

namespace ostrel::aws {

using core::AppError;
using core::ErrorCode;

namespace {

using s3::Failure;
using s3::FailureKind;

Failure service(int status, std::optional<std::string> code, std::optional<std::string> message = {},
                s3::Headers headers = {}) {
  Failure f;
  f.kind = FailureKind::service;
  f.text = "service error";
  f.status = status;
  f.code = std::move(code);
  f.message = std::move(message);
  f.headers = std::move(headers);
  return f;
}

struct CodeCase {
  const char* code;
  int status;
  ErrorCode want;
  const char* message;
};

TEST(ClassifyServiceError, CodeTable) {
  const char* denied =
      "Access denied. The credentials for this connection are not permitted to perform this action.";
  const char* rejected = "The credentials were rejected. Check the access key, secret key, and session token.";
  const char* expired = "The session credentials have expired. Refresh or update the credentials and try again.";
  const char* throttling = "The storage service is throttling requests. Ostrel will back off and retry.";
  const char* bad_name = "The storage provider does not accept this object name or argument.";
  const char* skewed = "The request was rejected because this computer's clock is out of sync.";
  const CodeCase cases[] = {
      {"NotFound", 404, ErrorCode::NoSuchKey, "The object does not exist."},
      {"NoSuchKey", 404, ErrorCode::NoSuchKey, "The object does not exist."},
      {"NoSuchVersion", 404, ErrorCode::NoSuchKey, "The object does not exist."},
      {"NoSuchBucket", 404, ErrorCode::NoSuchBucket, "The bucket does not exist."},
      {"NoSuchUpload", 404, ErrorCode::NotFound,
       "The multipart upload no longer exists (it may have been aborted or completed)."},
      {"AccessDenied", 403, ErrorCode::AccessDenied, denied},
      {"AllAccessDisabled", 403, ErrorCode::AccessDenied, denied},
      {"AccountProblem", 403, ErrorCode::AccessDenied, denied},
      {"Forbidden", 403, ErrorCode::AccessDenied, denied},
      {"InvalidAccessKeyId", 403, ErrorCode::InvalidCredentials, rejected},
      {"SignatureDoesNotMatch", 403, ErrorCode::InvalidCredentials, rejected},
      {"InvalidToken", 400, ErrorCode::InvalidCredentials, rejected},
      {"InvalidClientTokenId", 403, ErrorCode::InvalidCredentials, rejected},
      {"UnrecognizedClientException", 400, ErrorCode::InvalidCredentials, rejected},
      {"RequestTimeTooSkewed", 400, ErrorCode::InvalidCredentials, skewed},
      {"RequestTimeTooSkewed", 403, ErrorCode::InvalidCredentials, skewed},
      {"RequestTimeTooSkewed", 409, ErrorCode::Conflict,
       "The request conflicts with the current state of the resource."},
      {"ExpiredToken", 400, ErrorCode::ExpiredCredentials, expired},
      {"TokenRefreshRequired", 400, ErrorCode::ExpiredCredentials, expired},
      {"ExpiredTokenException", 400, ErrorCode::ExpiredCredentials, expired},
      {"RequestExpired", 403, ErrorCode::ExpiredCredentials, expired},
      {"SlowDown", 503, ErrorCode::Throttled, throttling},
      {"Throttling", 400, ErrorCode::Throttled, throttling},
      {"ThrottlingException", 400, ErrorCode::Throttled, throttling},
      {"RequestLimitExceeded", 400, ErrorCode::Throttled, throttling},
      {"TooManyRequests", 429, ErrorCode::Throttled, throttling},
      {"RequestThrottled", 400, ErrorCode::Throttled, throttling},
      {"RequestTimeout", 400, ErrorCode::Timeout, "The request timed out."},
      {"RequestTimeout", 408, ErrorCode::Service, "The storage service returned an unexpected error."},
      {"BucketNotEmpty", 409, ErrorCode::BucketNotEmpty,
       "The bucket is not empty. Delete all objects (and versions) first."},
      {"BucketAlreadyExists", 409, ErrorCode::AlreadyExists,
       "That bucket name is already taken. Bucket names are globally unique."},
      {"BucketAlreadyOwnedByYou", 409, ErrorCode::AlreadyExists, "You already own a bucket with that name."},
      {"PermanentRedirect", 301, ErrorCode::WrongRegion,
       "The bucket is in a different region than the one requested."},
      {"AuthorizationHeaderMalformed", 400, ErrorCode::WrongRegion,
       "The bucket is in a different region than the one requested."},
      {"IllegalLocationConstraintException", 400, ErrorCode::WrongRegion,
       "The bucket is in a different region than the one requested."},
      {"PreconditionFailed", 412, ErrorCode::PreconditionFailed,
       "The object changed while the operation was in progress."},
      {"InvalidObjectState", 403, ErrorCode::ArchivedObject,
       "The object is archived (e.g. Glacier). Restore it before downloading or copying."},
      {"NotImplemented", 501, ErrorCode::Unsupported, "This storage provider does not support that operation."},
      {"XNotImplemented", 501, ErrorCode::Unsupported, "This storage provider does not support that operation."},
      {"MethodNotAllowed", 405, ErrorCode::Unsupported, "This storage provider does not support that operation."},
      {"EntityTooLarge", 400, ErrorCode::InvalidInput, "The object is too large for this operation."},
      {"InvalidBucketName", 400, ErrorCode::InvalidInput, "The bucket name is not valid."},
      {"XMinioInvalidObjectName", 400, ErrorCode::InvalidInput, bad_name},
      {"InvalidObjectName", 400, ErrorCode::InvalidInput, bad_name},
      {"InvalidArgument", 400, ErrorCode::InvalidInput, bad_name},
      {"InvalidArgument", 403, ErrorCode::AccessDenied, denied},
      {"KeyTooLongError", 400, ErrorCode::InvalidInput, "The object key is longer than 1024 bytes."},
      {"InternalError", 500, ErrorCode::Service, "The storage service reported an internal error. Try again shortly."},
      {"ServiceUnavailable", 503, ErrorCode::Service,
       "The storage service reported an internal error. Try again shortly."},
      {"InternalFailure", 500, ErrorCode::Service, "The storage service reported an internal error. Try again shortly."},
      // Matching is exact and case-sensitive.
      {"nosuchkey", 404, ErrorCode::NotFound, "Not found."},
      {"InvalidRange", 416, ErrorCode::Service, "The storage service returned an unexpected error."},
  };
  for (const auto& c : cases) {
    const ServiceClass sc = classify_service_error(std::string_view(c.code), c.status);
    EXPECT_EQ(sc.code, c.want) << c.code << " " << c.status;
    EXPECT_EQ(sc.message, c.message) << c.code << " " << c.status;
  }
}

TEST(ClassifyServiceError, StatusTable) {
  struct Case {
    int status;
    ErrorCode want;
    const char* message;
  } cases[] = {
      {301, ErrorCode::WrongRegion, "The bucket is in a different region."},
      {307, ErrorCode::WrongRegion, "The bucket is in a different region."},
      {400, ErrorCode::InvalidInput, "The request was rejected by the storage service."},
      {401, ErrorCode::AccessDenied,
       "Access denied. The credentials for this connection are not permitted to perform this action."},
      {403, ErrorCode::AccessDenied,
       "Access denied. The credentials for this connection are not permitted to perform this action."},
      {404, ErrorCode::NotFound, "Not found."},
      {405, ErrorCode::Unsupported, "This storage provider does not support that operation."},
      {501, ErrorCode::Unsupported, "This storage provider does not support that operation."},
      {409, ErrorCode::Conflict, "The request conflicts with the current state of the resource."},
      {412, ErrorCode::PreconditionFailed, "The object changed while the operation was in progress."},
      {429, ErrorCode::Throttled, "The storage service is busy. Ostrel will back off and retry."},
      {503, ErrorCode::Throttled, "The storage service is busy. Ostrel will back off and retry."},
      {500, ErrorCode::Service, "The storage service reported an error. Try again shortly."},
      {599, ErrorCode::Service, "The storage service reported an error. Try again shortly."},
      {200, ErrorCode::Service, "The storage service returned an unexpected error."},
      {600, ErrorCode::Service, "The storage service returned an unexpected error."},
  };
  for (const auto& c : cases) {
    const ServiceClass sc = classify_service_error(std::nullopt, c.status);
    EXPECT_EQ(sc.code, c.want) << c.status;
    EXPECT_EQ(sc.message, c.message) << c.status;
  }
}

TEST(ClassifySdkError, ServiceErrors) {
  struct Case {
    const char* name;
    Failure f;
    ErrorCode code;
    std::string detail;
    bool retryable;
  } cases[] = {
      // HEAD on a missing key: no body, code derived from the status.
      {"head 404", service(404, "NotFound"), ErrorCode::NoSuchKey, "HTTP 404, NotFound", false},
      {"404 no code", service(404, std::nullopt), ErrorCode::NotFound, "HTTP 404", false},
      {"head 403", service(403, "Forbidden"), ErrorCode::AccessDenied, "HTTP 403, Forbidden", false},
      // A redirect that names no region is the endpoint's, not the bucket's region.
      {"head 301", service(301, "MovedPermanently"), ErrorCode::Service, "HTTP 301, MovedPermanently", false},
      {"head 301 naming a region", service(301, std::nullopt, std::nullopt, {{"x-amz-bucket-region", "eu-west-1"}}),
       ErrorCode::WrongRegion, "HTTP 301 (bucket region: eu-west-1)", false},
      {"access denied",
       service(403, "AccessDenied", "Access Denied"), ErrorCode::AccessDenied, "HTTP 403, AccessDenied: Access Denied",
       false},
      {"message without code", service(500, std::nullopt, "boom"), ErrorCode::Service, "HTTP 500: boom", true},
      {"slow down 503", service(503, "SlowDown", "Reduce"), ErrorCode::Throttled, "HTTP 503, SlowDown: Reduce", true},
      {"invalid range", service(416, "InvalidRange"), ErrorCode::Service, "HTTP 416, InvalidRange", true},
      {"request timeout 400", service(400, "RequestTimeout"), ErrorCode::Timeout, "HTTP 400, RequestTimeout", true},
      {"request timeout 408", service(408, "RequestTimeout"), ErrorCode::Service, "HTTP 408, RequestTimeout", true},
      // A 200 answer whose body is an error document.
      {"200 error body", service(200, "InternalError", "We encountered an internal error."), ErrorCode::Service,
       "HTTP 200, InternalError: We encountered an internal error.", true},
      {"200 unknown code", service(200, "Weird"), ErrorCode::Service, "HTTP 200, Weird", true},
      {"redirect with region",
       service(301, "PermanentRedirect", "Use the right endpoint", {{"x-amz-bucket-region", "eu-west-1"}}),
       ErrorCode::WrongRegion, "HTTP 301, PermanentRedirect: Use the right endpoint (bucket region: eu-west-1)",
       false},
      {"redirect without region", service(301, "PermanentRedirect", "Use the right endpoint"),
       ErrorCode::WrongRegion, "HTTP 301, PermanentRedirect: Use the right endpoint", false},
      {"region header on non-region error",
       service(403, "AccessDenied", std::nullopt, {{"x-amz-bucket-region", "eu-west-1"}}), ErrorCode::AccessDenied,
       "HTTP 403, AccessDenied", false},
      {"expired", service(400, "ExpiredToken", "expired"), ErrorCode::ExpiredCredentials,
       "HTTP 400, ExpiredToken: expired", false},
      {"bad key", service(403, "InvalidAccessKeyId"), ErrorCode::InvalidCredentials, "HTTP 403, InvalidAccessKeyId",
       false},
      {"skewed 403", service(403, "RequestTimeTooSkewed"), ErrorCode::InvalidCredentials,
       "HTTP 403, RequestTimeTooSkewed", false},
  };
  for (const auto& c : cases) {
    const AppError e = classify_sdk_error(c.f);
    EXPECT_EQ(e.code, c.code) << c.name;
    EXPECT_EQ(e.detail.value_or("<none>"), c.detail) << c.name;
    EXPECT_EQ(e.retryable, c.retryable) << c.name;
  }
}

TEST(ClassifySdkError, TransportKinds) {
  auto with = [](FailureKind k) {
    Failure f;
    f.kind = k;
    f.text = "outer";
    f.causes = {{"inner", std::nullopt}};
    return f;
  };
  Failure construction = with(FailureKind::construction);
  Failure timeout = with(FailureKind::timeout);
  Failure connect = with(FailureKind::dispatch);
  connect.connector = s3::ConnectorErrorKind::timeout;
  connect.connect_timeout = true;
  Failure read = connect;
  read.connect_timeout = false;
  Failure refused = with(FailureKind::dispatch);
  refused.connector = s3::ConnectorErrorKind::io;
  Failure other = with(FailureKind::dispatch);
  other.connector = s3::ConnectorErrorKind::other;
  Failure stalled = with(FailureKind::stream);
  stalled.connector = s3::ConnectorErrorKind::timeout;
  Failure cut = with(FailureKind::stream);
  cut.connector = s3::ConnectorErrorKind::io;
  Failure cancelled = with(FailureKind::dispatch);
  cancelled.connector = s3::ConnectorErrorKind::user;
  cancelled.cancelled = true;

  const std::string net = "Could not reach the storage endpoint. Check the network connection and endpoint URL.";
  struct Case {
    const char* name;
    Failure f;
    ErrorCode code;
    std::string message;
    std::optional<std::string> detail;
    bool retryable;
  } cases[] = {
      {"construction", construction, ErrorCode::InvalidInput, "The request could not be built.", "outer: inner",
       false},
      {"timeout", timeout, ErrorCode::Timeout, "The request timed out.", "outer: inner", true},
      {"connect timeout", connect, ErrorCode::Timeout, "The connection timed out.", "outer: inner", true},
      {"read timeout", read, ErrorCode::Timeout, "The connection timed out.", "outer: inner", true},
      {"body stalled", stalled, ErrorCode::Timeout, "The connection timed out.", "outer: inner", true},
      {"body cut", cut, ErrorCode::Network, net, "outer: inner", true},
      {"refused", refused, ErrorCode::Network, net, "outer: inner", true},
      {"other", other, ErrorCode::Network, net, "outer: inner", true},
      {"cancelled", cancelled, ErrorCode::Cancelled, "The operation was cancelled.", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const AppError e = classify_sdk_error(c.f);
    EXPECT_EQ(e.code, c.code) << c.name;
    EXPECT_EQ(e.message, c.message) << c.name;
    EXPECT_EQ(e.detail, c.detail) << c.name;
    EXPECT_EQ(e.retryable, c.retryable) << c.name;
  }
}

TEST(ClassifySdkError, UnreadableResponses) {
  struct Case {
    int status;
    ErrorCode code;
    bool retryable;
  } cases[] = {
      {503, ErrorCode::Throttled, true}, {501, ErrorCode::Unsupported, true}, {404, ErrorCode::NotFound, false},
      {429, ErrorCode::Throttled, true}, {400, ErrorCode::InvalidInput, false}, {502, ErrorCode::Service, true},
  };
  for (const auto& c : cases) {
    Failure f;
    f.kind = FailureKind::response;
    f.text = "unparseable";
    f.status = c.status;
    const AppError e = classify_sdk_error(f);
    EXPECT_EQ(e.code, c.code) << c.status;
    EXPECT_EQ(e.retryable, c.retryable) << c.status;
    EXPECT_EQ(e.detail, "HTTP " + std::to_string(c.status) + "; the response could not be parsed");
  }
  Failure f;
  f.kind = FailureKind::response;
  f.status = 503;
  EXPECT_EQ(classify_sdk_error(f).message, "The storage service is busy. Ostrel will back off and retry.");
}

TEST(ClassifySdkError, CredentialErrorsWinWhereverTheySit) {
  using CK = s3::CredentialsErrorKind;
  struct Case {
    FailureKind outer;
    CK kind;
    ErrorCode code;
    const char* message;
    std::optional<std::string> detail;
    bool retryable;
  } cases[] = {
      {FailureKind::construction, CK::not_loaded, ErrorCode::MissingCredentials,
       "No credentials could be found for this connection.", "no creds: file missing", false},
      {FailureKind::dispatch, CK::not_loaded, ErrorCode::MissingCredentials,
       "No credentials could be found for this connection.", "no creds: file missing", false},
      {FailureKind::construction, CK::provider_timed_out, ErrorCode::Timeout, "Timed out while loading credentials.",
       std::nullopt, true},
      {FailureKind::construction, CK::invalid_configuration, ErrorCode::InvalidCredentials,
       "The credential configuration is invalid.", "no creds: file missing", false},
      {FailureKind::construction, CK::provider_error, ErrorCode::InvalidCredentials,
       "Credentials could not be loaded.", "no creds: file missing", false},
      {FailureKind::construction, CK::unhandled, ErrorCode::InvalidCredentials, "Credentials could not be loaded.",
       "no creds: file missing", false},
  };
  for (const auto& c : cases) {
    Failure f;
    f.kind = c.outer;
    f.connector = s3::ConnectorErrorKind::io;
    f.text = "request failed";
    f.causes = {{"wrapper", std::nullopt}, {"no creds", c.kind}, {"file missing", std::nullopt}};
    const AppError e = classify_sdk_error(f);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.detail, c.detail);
    EXPECT_EQ(e.retryable, c.retryable);
  }
}

// The SSO hint goes only with the failures that signing in can mend: those about single sign-on.
TEST(CredentialsError, TheSsoHintOnlyForSingleSignOnFailures) {
  using CK = s3::CredentialsErrorKind;
  const std::string hinted = "Credentials could not be loaded. For SSO profiles, run `aws sso login` and try again.";
  const std::string plain = "Credentials could not be loaded.";
  struct Row {
    const char* name;
    CK kind;
    std::string text;
    std::vector<std::string> causes;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"no cached token", CK::provider_error, "no cached single sign-on token was found",
       {"sign in with the AWS CLI: aws sso login --profile p"}, hinted},
      {"portal refusal below a role", CK::provider_error, "the source profile failed",
       {"the single sign-on portal refused the cached token"}, hinted},
      {"a credential process", CK::provider_error, "the credential process exited with status 1", {}, plain},
      {"assume-role refused", CK::unhandled, "STS refused AssumeRole", {"HTTP 403 AccessDenied"}, plain},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(credentials_error(r.kind, r.text, r.causes).message, r.message);
  }
}

// A listing page that holds more entries than were asked for names that cause in its detail, not
// only that the answer could not be read.
TEST(ClassifySdkError, AnOverfullPageNamesTheReadersCause) {
  std::string body = "<ListBucketResult><IsTruncated>false</IsTruncated>";
  for (int i = 0; i < 3; ++i) body += "<Contents><Key>k" + std::to_string(i) + "</Key></Contents>";
  auto page = s3::read_object_list(body + "</ListBucketResult>", 2);
  ASSERT_FALSE(page);
  const AppError e = classify_sdk_error(page.error());
  EXPECT_EQ(e.detail, "HTTP 200; the page lists more than the 2 entries asked for");
}

TEST(ErrorChainText, SevenPartsAndRepeats) {
  std::vector<std::string> ten = {"c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9"};
  EXPECT_EQ(error_chain_text("e", ten), "e: c1: c2: c3: c4: c5: c6");
  std::vector<std::string> rep = {"e", "x", "x", "y"};
  EXPECT_EQ(error_chain_text("e", rep), "e: x: y");
  std::vector<std::string> back = {"x", "e"};
  EXPECT_EQ(error_chain_text("e", back), "e: x: e");
  EXPECT_EQ(error_chain_text("alone", {}), "alone");
}

TEST(ClassifySdkError, DetailsAreRedacted) {
  const std::string id = "AKIAIOSFODNN7EXAMPLE";
  Failure f = service(403, "InvalidAccessKeyId", "The key " + id + " does not exist");
  const AppError e = classify_sdk_error(f);
  EXPECT_EQ(e.detail, "HTTP 403, InvalidAccessKeyId: The key AKIA**************** does not exist");
}

TEST(BucketRegionHeader, PresentAbsentInvalid) {
  EXPECT_EQ(bucket_region_header({{"X-Amz-Bucket-Region", "ap-south-1"}}), "ap-south-1");
  EXPECT_EQ(bucket_region_header({}), std::nullopt);
  EXPECT_EQ(bucket_region_header({{"x-amz-bucket-region", "eu\xFF"}}), std::nullopt);
}

}  // namespace
}  // namespace ostrel::aws
