// The failure shape of the HTTP transport and the S3 client.
//
// Every failed request is exactly one `Failure` of one of these kinds:
//   construction  the request was not built, nothing was sent (empty bucket/key/upload id, bad
//                 endpoint, a credentials provider that failed, a body file that cannot be opened).
//   timeout       the attempt timeout or the operation timeout elapsed.
//   dispatch      the request was not sent or no complete response arrived: `connector` tells
//                 timeout (connect or read; `connect_timeout` says which), user (cancelled through
//                 the stop token: `cancelled` is set), io (connection refused/reset/cut, TLS, local
//                 body read error; `untrusted_certificate_host` set for a certificate that was
//                 not trusted) or other (DNS, proxy, anything else).
//   response      a response arrived that cannot be read as an answer: `status` and `headers`
//                 are set, `code`/`message` are empty (for example a 503 with an HTML body);
//                 `body_over_limit` is set when the body was longer than the transport reads.
//   service       the service answered with an S3/STS error document, or with an error status to
//                 a HEAD request (no body: 404 gets the code "NotFound", other statuses no code):
//                 `status`, `headers`, `code`, `message`, `request_id` and `region` (each text
//                 optional; the request id also from x-amz-request-id) are set. A 200 answer to
//                 CopyObject, UploadPartCopy or CompleteMultipartUpload whose body is an <Error>
//                 is a service failure with status 200.
//   stream        only from a response body stream (`BodyStream::next`): the body broke after the
//                 response started; `text` is a short description of the error kind.
//
// `text` is the display text of the failure itself; `causes` is the chain of underlying causes,
// outermost first. A cause with `credentials` set is a credentials-provider error of that kind
// (the S3 client wraps a failed credentials provider as a construction failure whose first cause
// carries it). No text here ever holds an Authorization header, a session token, a presigned URL
// or a credentials response.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/s3/headers.hpp"

namespace ostrel::s3 {

enum class FailureKind { construction, timeout, dispatch, response, service, stream };

enum class ConnectorErrorKind { timeout, user, io, other };

enum class CredentialsErrorKind {
  not_loaded,  // no credentials source found / source gave none
  provider_timed_out,
  invalid_configuration,
  provider_error,
  unhandled,
};

// What a credentials provider answers on failure (also carried as a cause, see above).
struct CredentialsError {
  CredentialsErrorKind kind = CredentialsErrorKind::provider_error;
  std::string text;
  std::vector<std::string> causes;  // further underlying texts, outermost first
};

struct Cause {
  std::string text;
  std::optional<CredentialsErrorKind> credentials;
};

struct Failure {
  FailureKind kind = FailureKind::construction;
  std::string text;
  std::vector<Cause> causes;

  // dispatch
  ConnectorErrorKind connector = ConnectorErrorKind::other;
  bool connect_timeout = false;
  bool cancelled = false;
  // io: the server's TLS certificate was not trusted (not verified against the CA file, or not
  // issued for the host); the host the request went to. Not retried: a resend meets the same one.
  std::optional<std::string> untrusted_certificate_host;

  // response / service
  int status = 0;
  Headers headers;
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<std::string> request_id;
  // service: the error document's Region, the region the service expects the request signed for.
  std::optional<std::string> region;
  // response: the body was cut at the transport's buffering cap, which this holds (bytes).
  std::optional<std::size_t> body_over_limit;

  // "text: cause1: cause2 ..." (consecutive duplicates dropped).
  std::string display() const;
};

template <class T>
using S3Result = std::expected<T, Failure>;

// True for a request that was sent and not answered in time: the attempt or operation timeout, or
// a read timeout (a connect timeout sent nothing).
bool timed_out_after_sending(const Failure& f) noexcept;

Failure construction_failure(std::string text, std::vector<Cause> causes = {});
Failure credentials_failure(const CredentialsError& e);
Failure cancelled_failure();

}  // namespace ostrel::s3
