/*
 * Turns a described S3 request into signed HTTP attempts, and what comes back into a result or a
 * classified failure. Runner::run and Runner::open both hand with_retries a lambda that calls
 * prepare, sends, and judges the status and body; the loop then decides from the failure's kind,
 * code and status whether to wait and try again. One deadline, set before the first attempt,
 * covers the attempts and the waits between them, and what is left of it caps the next attempt's
 * timeout. The remaining helpers check fields, fill headers and hash bodies for code that builds
 * requests.
 */
#include "platform/s3/request_engine.hpp"

#include <algorithm>
#include <cmath>

#include "platform/runtime/queued_wait.hpp"

namespace ostrel::s3 {

// --- retry rules
// ------------------------------------------------------------------------------------

bool is_retryable_error_code(std::string_view c) noexcept {
  // Codes match exactly, case included. A code in this list makes a service failure retryable
  // whatever its HTTP status, so a 400 carrying "SlowDown" is sent again.
  static constexpr std::string_view codes[] = {"Throttling",
                                               "ThrottlingException",
                                               "ThrottledException",
                                               "RequestThrottledException",
                                               "TooManyRequestsException",
                                               "ProvisionedThroughputExceededException",
                                               "TransactionInProgressException",
                                               "RequestLimitExceeded",
                                               "BandwidthLimitExceeded",
                                               "LimitExceededException",
                                               "RequestThrottled",
                                               "SlowDown",
                                               "PriorRequestNotComplete",
                                               "EC2ThrottledException",
                                               "RequestTimeout",
                                               "RequestTimeoutException",
                                               "InternalError",
                                               "InternalFailure",
                                               "ServiceUnavailable"};
  for (auto x : codes)
    if (x == c) return true;
  return false;
}

bool is_retryable_status(int s) noexcept {
  return s == 500 || s == 502 || s == 503 || s == 504 || s == 429;
}

// --- error answers
// ------------------------------------------------------------------------------------

namespace {

// The error element an answer's root is or wraps: <Error> itself, or the <Error> child of
// <ErrorResponse> (and of any other root that carries one).
pugi::xml_node error_element(const pugi::xml_node& root) {
  std::string_view rn = root.name();
  if (rn == "Error") return root;
  return root.child("Error");
}

}  // namespace

// Leaves `f` untouched when it returns false, so a caller can go on to fill it as another kind of
// failure. On success it keeps the status and headers the caller put there.
bool read_service_error(const pugi::xml_node& root, Failure& f) {
  pugi::xml_node e = error_element(root);
  if (!e) return false;
  f.kind = FailureKind::service;
  f.code = child_text(e, "Code");
  f.message = child_text(e, "Message");
  // The id inside the error element wins over one already taken from the response headers. The
  // root is asked only when neither gave one, as <ErrorResponse> may hold RequestId beside <Error>
  // rather than in it.
  if (auto rid = child_text(e, "RequestId")) f.request_id = rid;
  if (!f.request_id) f.request_id = child_text(root, "RequestId");
  f.region = child_text(e, "Region");
  f.text = "service error";
  std::string c = f.code.value_or("unknown error");
  if (f.message) c += ": " + *f.message;
  f.causes.push_back({c, std::nullopt});
  return true;
}

namespace {

std::string build_query(const std::vector<std::pair<std::string, std::string>>& q) {
  std::string s;
  for (const auto& [k, v] : q) {
    if (!s.empty()) s += '&';
    s += uri_encode(k);
    // Sub-resources without a value go as a bare name.
    if (v.empty() && (k == "versioning" || k == "location" || k == "encryption" ||
                      k == "object-lock" || k == "uploads" || k == "tagging" || k == "delete")) {
      continue;
    }
    // Any other key keeps its equals sign even when the value is empty: {"uploads", ""} gives
    // "uploads", while {"prefix", ""} gives "prefix=".
    s += "=" + uri_encode(v);
  }
  return s;
}


// Sorts an error answer into two kinds: service when the body is blank or holds an error element,
// response when it holds anything else. Both keep the status, and `retryable` looks at it for
// either kind, so a 503 with an HTML page is still retried.
Failure error_from_response(int status, const Headers& headers, std::string_view body, bool head) {
  Failure f;
  f.status = status;
  f.headers = headers;
  f.request_id = hdr(headers, "x-amz-request-id");
  bool blank = body.find_first_not_of(" \t\r\n") == std::string_view::npos;
  if (blank) {
    f.kind = FailureKind::service;
    // An answer to HEAD has no body to carry a code, so a 404 is given one here for callers that
    // compare codes.
    if (head && status == 404) f.code = "NotFound";
    f.text = "service error";
    f.causes.push_back({"HTTP " + std::to_string(status) + (f.code ? " " + *f.code : std::string()),
                        std::nullopt});
    return f;
  }
  pugi::xml_document doc;
  // Well-formed XML without an error element also falls through to the response failure below.
  if (parse_xml(doc, body) && read_service_error(doc.document_element(), f)) return f;
  f.kind = FailureKind::response;
  f.text = "unhandled response";
  f.causes.push_back(
      {"HTTP " + std::to_string(status) + "; the response body could not be parsed", std::nullopt});
  return f;
}

// True when an answer's body is an XML document whose root element is <Error>. The root is found
// by a scan past the XML declaration, comments and white space; only then is the body parsed.
bool error_document(std::string_view body) {
  std::size_t i = 0;
  for (;;) {
    // Each pass moves `i` past one declaration or comment, or leaves the loop, so the scan ends.
    // An unterminated one means no error document.
    i = body.find_first_not_of(" \t\r\n", i);
    if (i == std::string_view::npos || body[i] != '<') return false;
    if (body.compare(i, 2, "<?") == 0) {
      i = body.find("?>", i);
      if (i == std::string_view::npos) return false;
      i += 2;
    } else if (body.compare(i, 4, "<!--") == 0) {
      i = body.find("-->", i);
      if (i == std::string_view::npos) return false;
      i += 3;
    } else {
      break;
    }
  }
  // The size check comes before body[i + 6] is read. The character after the name must end it, so
  // <ErrorResponse> is not taken for <Error>; parse_doc deals with that root.
  if (body.compare(i, 6, "<Error") != 0 || i + 6 >= body.size()) return false;
  char after = body[i + 6];
  if (after != '>' && after != ' ' && after != '\t' && after != '\r' && after != '\n' && after != '/')
    return false;
  pugi::xml_document doc;
  return parse_xml(doc, body) && std::string_view(doc.document_element().name()) == "Error";
}

bool retryable(const Failure& f) {
  switch (f.kind) {
    case FailureKind::construction:
      return false;
    case FailureKind::timeout:
      return true;
    case FailureKind::dispatch:
      return !f.cancelled && f.connector != ConnectorErrorKind::user && !f.untrusted_certificate_host;
    case FailureKind::response:
      return is_retryable_status(f.status);
    case FailureKind::service:
      // Either test is enough: a known code covers errors sent with a 4xx or even a 200 status,
      // and the status covers answers with no code or an unlisted one.
      return (f.code && is_retryable_error_code(*f.code)) || is_retryable_status(f.status);
    case FailureKind::stream:
      return false;
  }
  return false;
}

// The kind is one that `retryable` accepts, but with_retries returns this failure straight to its
// caller, so it does not start another attempt.
Failure op_timeout_failure() {
  Failure f;
  f.kind = FailureKind::timeout;
  f.text = "the operation timeout elapsed";
  return f;
}

// Runs the attempts of one operation. `attempt` sends one signed request and answers either a
// finished result or a failure; the loop decides about retries.
template <class T, class Attempt>
S3Result<T> with_retries(const S3Client& c, S3Client::Impl& impl, std::stop_token stop, Bound bound,
                         bool resend_after_timeout, Attempt attempt) {
  const auto& cfg = c.config();
  // A configured 0 still makes one attempt.
  unsigned max = std::max(1u, cfg.max_attempts);
  std::optional<std::chrono::milliseconds> limit = cfg.operation_timeout;
  // The smallest limit wins: an operation_timeout of 60 s with an answer limit of 20 s gives 20 s.
  // Bound::body adds no limit of its own, and with none configured there is no deadline.
  auto tighten = [&](std::chrono::milliseconds v) {
    if (!limit || v < *limit) limit = v;
  };
  if (bound == Bound::answer) tighten(cfg.answer_operation_timeout);
  if (bound == Bound::long_running) tighten(cfg.long_operation_timeout);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (limit) deadline = std::chrono::steady_clock::now() + *limit;
  // A call that waited in a queue before it started spends that wait from its first answer's time.
  if (bound == Bound::answer && deadline) {
    *deadline -= std::chrono::duration_cast<std::chrono::steady_clock::duration>(take_queued_wait());
  }
  for (unsigned i = 1;; ++i) {
    if (stop.stop_requested()) return std::unexpected(cancelled_failure());
    std::optional<std::chrono::milliseconds> remaining;
    if (deadline) {
      // The cast drops fractions, so 0.9 ms left counts as 0 and ends the operation instead of
      // starting an attempt with a zero timeout.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(op_timeout_failure());
      remaining = left;
    }
    S3Result<T> r = attempt(remaining);
    if (r) return r;
    Failure& f = r.error();
    // Once a stop is requested, a failed attempt is reported as cancelled, whatever error the
    // interrupted attempt gave.
    if (f.cancelled || stop.stop_requested()) return std::unexpected(cancelled_failure());
    // Tells the operation's deadline from an attempt's own shorter timeout; the latter goes on to
    // the retry rules below.
    if (f.kind == FailureKind::timeout && deadline && std::chrono::steady_clock::now() >= *deadline)
      return std::unexpected(op_timeout_failure());
    // `i` counts attempts from 1, so a maximum of 3 allows two retries. The last failure is
    // returned unchanged.
    if (i >= max || !retryable(f)) return r;
    if (!resend_after_timeout && timed_out_after_sending(f)) return r;
    // The base doubles with each attempt up to max_backoff, and the wait is a random share of it.
    // With an initial 100 ms, the third failure has a base of 400 ms; a draw of 0.5 gives 200,000
    // microseconds, or 200 ms. Capping while still in floating point keeps a large power from
    // overflowing the integer cast.
    double base = static_cast<double>(cfg.initial_backoff.count()) *
                  std::pow(2.0, static_cast<double>(i - 1));
    base = std::min(base, static_cast<double>(cfg.max_backoff.count()));
    auto delay = std::chrono::microseconds(static_cast<long long>(impl.random01() * base * 1000.0));
    // A wait that would reach the deadline leaves no time for another attempt, so the operation
    // fails now instead of sleeping first.
    if (deadline && std::chrono::steady_clock::now() + delay >= *deadline)
      return std::unexpected(op_timeout_failure());
    if (!sleep_for_or_stop(delay, stop)) return std::unexpected(cancelled_failure());
  }
}

}  // namespace

// --- sending
// ------------------------------------------------------------------------------------

S3Result<HttpRequest> Runner::prepare(const Op& op, std::optional<std::chrono::milliseconds> remaining,
                                    std::stop_token stop) const {
  const auto& cfg = c.config();
  auto creds = cfg.credentials->provide(stop);
  if (!creds) return std::unexpected(credentials_failure(creds.error()));
  HttpRequest hr;
  hr.method = op.method;
  hr.url = object_url(c.endpoint(), cfg.force_path_style, op.bucket,
                      op.object ? op.key : std::string_view{}, build_query(op.query));
  hr.headers = op.headers;
  hr.body = op.body;
  // Starts from the operation's remaining time and is only ever lowered: with 3 s remaining and an
  // attempt limit of 10 s the timeout stays 3 s.
  hr.timeout = remaining;
  auto tighten = [&](std::chrono::milliseconds v) {
    if (!hr.timeout || v < *hr.timeout) hr.timeout = v;
  };
  if (op.bound == Bound::answer) tighten(cfg.answer_attempt_timeout);
  if (op.bound == Bound::long_running) {
    tighten(cfg.long_attempt_timeout);
    hr.no_low_speed_limit = true;
  }
  hr.transfer_part = op.transfer_part;
  hr.max_body = op.max_body;
  std::string payload;
  // A body held in memory is hashed on every attempt. One that is not gets the unsigned-payload
  // marker, so it need not be read through before it is sent.
  if (!op.body) {
    payload = std::string(kEmptyPayloadSha256);
  } else if (auto m = op.body->memory()) {
    payload = sha256_hex(*m);
  } else {
    payload = std::string(kUnsignedPayload);
  }
  // Set before signing so that sign_request sees the length. A PUT or POST without a body states
  // 0. `hr` holds its own copy of the headers, so `op` stays unchanged for the next attempt.
  if (op.body || op.method == "PUT" || op.method == "POST")
    hr.headers.set("Content-Length", std::to_string(op.body ? op.body->size() : 0));
  SigningParams sp;
  sp.region = cfg.region;
  sp.service = "s3";
  sp.time = cfg.clock ? cfg.clock() : Clock::now();
  auto s = sign_request(hr, *creds, sp, payload);
  if (!s) return std::unexpected(s.error());
  // Content-Length is set by the transport from the body; keep it out of the wire headers.
  hr.headers.remove("Content-Length");
  return hr;
}

S3Result<HttpResponse> Runner::run(const Op& op, std::stop_token stop) const {
  unsigned sent = 0;
  return with_retries<HttpResponse>(c, impl, stop, op.bound, op.resend_after_timeout,
                                    [&](auto remaining) -> S3Result<HttpResponse> {
    auto hr = prepare(op, remaining, stop);
    if (!hr) return std::unexpected(hr.error());
    // Counts attempts handed to the transport; one that failed in `prepare` cannot have taken
    // effect on the service.
    ++sent;
    auto resp = impl.http->send(*hr, stop);
    if (!resp) return std::unexpected(resp.error());
    if (resp->status >= 300 || resp->status < 200) {
      Failure f = error_from_response(resp->status, resp->headers, resp->body, op.method == "HEAD");
      // If the first attempt is answered 503 and the second with the named code, `sent` is 2 and
      // the caller gets a 200 with an empty body. Callers that set this code must not expect a
      // document to parse.
      if (sent > 1 && op.done_if_resent_answers && f.code == *op.done_if_resent_answers) {
        HttpResponse done;
        done.status = 200;
        done.headers = resp->headers;
        return done;
      }
      return std::unexpected(std::move(f));
    }
    // Checked for every 2xx answer, whether or not error_in_200 is set. The failure keeps its 2xx
    // status, so only a listed code such as "InternalError" gets it retried.
    if (error_document(resp->body))
      return std::unexpected(
          error_from_response(resp->status, resp->headers, resp->body, false));
    if (op.error_in_200) {
      // This failure is of kind response with a 2xx status, so it is not retried.
      bool blank = resp->body.find_first_not_of(" \t\r\n") == std::string::npos;
      if (blank) {
        Failure f;
        f.kind = FailureKind::response;
        f.status = resp->status;
        f.headers = resp->headers;
        f.text = "unhandled response";
        f.causes.push_back({"HTTP 200 with an empty body", std::nullopt});
        return std::unexpected(f);
      }
    }
    return resp;
  });
}

// Retries end once the stream is handed over; a later read error is the caller's to handle.
// `prepare` still goes by op.bound, so that field decides whether the attempt's whole timeout is
// tightened.
S3Result<std::unique_ptr<BodyStream>> Runner::open(const Op& op, std::stop_token stop) const {
  // The body streams: only the wait for the headers is bounded like an answer.
  return with_retries<std::unique_ptr<BodyStream>>(
      c, impl, stop, Bound::body, op.resend_after_timeout, [&](auto remaining) -> S3Result<std::unique_ptr<BodyStream>> {
        // Taken before `prepare`, so time spent obtaining credentials counts against the time for
        // reading an error body.
        const auto started = std::chrono::steady_clock::now();
        auto hr = prepare(op, remaining, stop);
        if (!hr) return std::unexpected(hr.error());
        hr->header_timeout = c.config().answer_attempt_timeout;
        if (remaining && *remaining < *hr->header_timeout) hr->header_timeout = remaining;
        auto s = impl.http->open(*hr, stop);
        if (!s) return std::unexpected(s.error());
        int st = (*s)->status();
        if (st >= 200 && st < 300) return s;
        // Error answer: read its body, at most 64 KiB and within the answer's time (an endless
        // or dripping body is cut; what arrived is classified).
        constexpr std::size_t kErrorBodyCap = 64 * 1024;
        std::string body;
        while (body.size() < kErrorBodyCap &&
               std::chrono::steady_clock::now() - started < c.config().answer_attempt_timeout) {
          // The time and size limits are checked between chunks. A read error other than
          // cancellation ends the loop, and the part already received is still classified.
          auto ch = (*s)->next(stop);
          if (!ch) {
            if (ch.error().cancelled) return std::unexpected(ch.error());
            break;
          }
          if (!*ch) break;
          body.append(**ch);
        }
        // The last chunk can overshoot: 60 KiB held plus a 16 KiB chunk makes 76 KiB, cut back to
        // 64. If the cut breaks the XML, the failure is of kind response, and its status still
        // decides about a retry.
        if (body.size() > kErrorBodyCap) body.resize(kErrorBodyCap);
        return std::unexpected(error_from_response(st, (*s)->headers(), body, false));
      });
}

// --- building requests and reading answers
// ------------------------------------------------------------------------------------

S3Result<void> require(std::initializer_list<std::pair<const char*, const std::string*>> fields) {
  // Fields are checked in the order listed, and each pointer must be non-null.
  for (auto& [name, v] : fields)
    if (v->empty()) return std::unexpected(construction_failure(std::string("the request has an empty ") + name));
  return {};
}

// An absent value leaves the header as it was; a present but empty string is still set.
void set_opt(Headers& h, const char* name, const std::optional<std::string>& v) {
  if (v) h.set(name, *v);
}

void add_content(Headers& h, const ContentHeaders& c) {
  set_opt(h, "Content-Type", c.content_type);
  set_opt(h, "Cache-Control", c.cache_control);
  set_opt(h, "Content-Disposition", c.content_disposition);
  set_opt(h, "Content-Encoding", c.content_encoding);
  set_opt(h, "Content-Language", c.content_language);
  set_opt(h, "Expires", c.expires);
}

// Keys are given without the prefix: "owner" becomes "x-amz-meta-owner".
void add_meta(Headers& h, const std::map<std::string, std::string>& m) {
  for (const auto& [k, v] : m) h.set("x-amz-meta-" + k, v);
}

void add_sse(Headers& h, const SseHeaders& s) {
  set_opt(h, "x-amz-server-side-encryption", s.server_side_encryption);
  set_opt(h, "x-amz-server-side-encryption-aws-kms-key-id", s.sse_kms_key_id);
  // Three states: absent sends no header, while an explicit false is sent as "false".
  if (s.bucket_key_enabled)
    h.set("x-amz-server-side-encryption-bucket-key-enabled",
          *s.bucket_key_enabled ? "true" : "false");
}

// Built from a 2xx answer, this failure is not retryable, since a response failure is judged by
// its status alone.
Failure parse_failure(const HttpResponse& r, const char* what) {
  Failure f;
  f.kind = FailureKind::response;
  f.status = r.status;
  f.headers = r.headers;
  f.text = "unhandled response";
  f.causes.push_back(
      {std::string("HTTP ") + std::to_string(r.status) + "; the " + what + " could not be parsed",
       std::nullopt});
  return f;
}

// Returns an empty string, not a failure, when make_hasher has no hasher for the algorithm, so
// callers must tell that from a real checksum.
S3Result<std::string> body_checksum(RequestBody& body, ChecksumAlgorithm a) {
  auto h = make_hasher(a);
  if (!h) return std::string();
  if (auto m = body.memory()) {
    h->update(*m);
    return h->finish_base64();
  }
  // Rewinding first makes the checksum cover the whole body even if part of it was already read.
  if (auto r = body.rewind(); !r)
    return std::unexpected(
        construction_failure("the request body could not be read", {{r.error(), std::nullopt}}));
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = body.read(std::span<char>(buf.data(), buf.size()));
    if (!n)
      return std::unexpected(
          construction_failure("the request body could not be read", {{n.error(), std::nullopt}}));
    // A read of zero bytes marks the end; shorter reads before it are hashed at their actual
    // length.
    if (*n == 0) break;
    h->update(std::string_view(buf.data(), *n));
  }
  // Without this the body would be left at its end, with nothing to send. If it fails, the
  // checksum is dropped and the failure returned.
  if (auto r = body.rewind(); !r)
    return std::unexpected(
        construction_failure("the request body could not be read", {{r.error(), std::nullopt}}));
  return h->finish_base64();
}

}  // namespace ostrel::s3
