// The S3 client's request engine, shared by the files of its operations (nothing outside
// platform/s3 includes it): a request as an operation describes it; its signing, addressing and
// sending with the standard retries and the time bounds of ClientConfig; error answers as
// failures; and the readers of answer headers and documents.
#pragma once

#include <chrono>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/try.hpp"
#include "platform/s3/checksum.hpp"
#include "platform/s3/client.hpp"
#include "platform/s3/xml.hpp"

namespace ostrel::s3 {

// What a client's requests share: its transport and the random source of its backoff waits.
struct S3Client::Impl {
  std::shared_ptr<HttpClient> http;
  std::mutex rng_mu;
  std::mt19937_64 rng{std::random_device{}()};

  double random01() {
    std::lock_guard lk(rng_mu);
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  }
};

// --- requests -----------------------------------------------------------------------------------

// How long a request may take: see ClientConfig.
enum class Bound { answer, body, long_running };

struct Op {
  std::string method = "GET";
  std::string bucket;
  std::string key;
  bool object = false;  // key-level request
  std::vector<std::pair<std::string, std::string>> query;
  Headers headers;
  std::shared_ptr<RequestBody> body;
  bool error_in_200 = false;  // a 200 answer may carry an <Error> document
  Bound bound = Bound::answer;
  // A request whose attempt ran out of time after it was sent is not sent again: the service may
  // still be working on it (DeleteObjects), and the caller decides what to send instead.
  bool resend_after_timeout = true;
  bool transfer_part = false;
  std::optional<std::size_t> max_body;  // a bound on the answer's body below the transport's
  // The error code that, answered to a request sent again, says the state asked for holds: an
  // earlier attempt took effect and its answer was lost or was a failure the service gave after
  // doing the work. The operation succeeded. Answered to the first attempt it stays a failure.
  // Taken by `Runner::run` (answers read whole).
  std::optional<std::string_view> done_if_resent_answers;

  // A request on one object, or on a bucket itself.
  static Op on_object(std::string method, std::string bucket, std::string key) {
    Op op;
    op.method = std::move(method);
    op.bucket = std::move(bucket);
    op.key = std::move(key);
    op.object = true;
    return op;
  }
  static Op on_bucket(std::string method, std::string bucket) {
    Op op;
    op.method = std::move(method);
    op.bucket = std::move(bucket);
    return op;
  }
};

// Sends the requests of one client. Each attempt is signed afresh (the credentials provider is
// asked every time) and addressed by the client's endpoint rules.
struct Runner {
  const S3Client& c;
  S3Client::Impl& impl;

  // The whole answer, read into memory. A status outside 2xx, an answer whose body is an <Error>
  // document, and an empty 200 to an `error_in_200` request are failures.
  S3Result<HttpResponse> run(const Op& op, std::stop_token stop) const;
  // Answers once a 2xx answer's headers arrived; its body streams. An error answer's body is read
  // (at most 64 KiB, within the answer's time) into its failure.
  S3Result<std::unique_ptr<BodyStream>> open(const Op& op, std::stop_token stop) const;

 private:
  S3Result<HttpRequest> prepare(const Op& op, std::optional<std::chrono::milliseconds> remaining,
                                std::stop_token stop) const;
};

// A construction failure naming the first empty field, nothing when every one is given:
// TRY_VOID(require({{"bucket name", &r.bucket}})) returns it early.
S3Result<void> require(std::initializer_list<std::pair<const char*, const std::string*>> fields);

void set_opt(Headers& h, const char* name, const std::optional<std::string>& v);
void add_content(Headers& h, const ContentHeaders& c);
void add_meta(Headers& h, const std::map<std::string, std::string>& m);
void add_sse(Headers& h, const SseHeaders& s);

// Computes a checksum of a body in one pass (64 KiB reads), then rewinds it.
S3Result<std::string> body_checksum(RequestBody& body, ChecksumAlgorithm a);

// --- answers ------------------------------------------------------------------------------------

// A response header's value, none when absent.
std::optional<std::string> hdr(const Headers& h, std::string_view name);
// "true" / "false" in any case; none when absent or anything else.
std::optional<bool> hdr_bool(const Headers& h, std::string_view name);
// The x-amz-checksum-* headers.
Checksums read_checksums(const Headers& h);

// A response failure for a 2xx answer whose `what` could not be read.
Failure parse_failure(const HttpResponse& r, const char* what);

// Fills `f` as a service error from an error document's root (<Error>, or a root with an <Error>
// child); false when the root is no error document.
bool read_service_error(const pugi::xml_node& root, Failure& f);

inline std::string_view local_name(const pugi::xml_node& n) {
  std::string_view name = n.name();
  if (auto colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  return name;
}

// Parses an answer whose document element must be `root`; any other element is a response
// failure, never an empty answer. Some S3-compatible services name the element after the
// operation instead ("GetBucketVersioningResponse", "CompleteMultipartUploadResponse"), with the
// same children: an element named "...Response" is read as the expected one.
// The document is parsed over the answer's own buffer, which the parse alters.
template <class F>
S3Result<F> parse_doc(HttpResponse& r, const char* what, std::string_view root, auto fn) {
  pugi::xml_document doc;
  if (!parse_xml_in_place(doc, r.body)) return std::unexpected(parse_failure(r, what));
  auto el = doc.document_element();
  const std::string_view name = local_name(el);
  // An error document (<Error>, <ErrorResponse><Error>) is the service's refusal, whatever the
  // status line said.
  if (name != root) {
    Failure f;
    f.status = r.status;
    f.headers = r.headers;
    f.request_id = hdr(r.headers, "x-amz-request-id");
    if (read_service_error(el, f)) return std::unexpected(f);
  }
  if (name != root && !(name.size() > 8 && name.ends_with("Response"))) {
    Failure f = parse_failure(r, what);
    f.causes.push_back({"the answer's root element is <" + std::string(local_name(el)).substr(0, 64) +
                            ">, not <" + std::string(root) + ">",
                        std::nullopt});
    return std::unexpected(f);
  }
  return fn(el);
}

}  // namespace ostrel::s3
