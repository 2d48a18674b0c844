#include "platform/s3/client.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <random>

#include "platform/runtime/queued_wait.hpp"
#include "platform/s3/checksum.hpp"
#include "platform/s3/url.hpp"
#include "platform/s3/xml.hpp"

namespace ostrel::s3 {

// --- environment, endpoints and addressing
// --------------------------------------------------------

std::optional<std::string> endpoint_url_from_env(
    const std::function<const char*(const char*)>& getenv_fn) {
  auto get = [&](const char* n) -> std::optional<std::string> {
    const char* v = getenv_fn ? getenv_fn(n) : std::getenv(n);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
  };
  if (auto ig = get("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS"); ig && iequals(*ig, "true"))
    return std::nullopt;
  if (auto v = get("AWS_ENDPOINT_URL_S3")) return v;
  return get("AWS_ENDPOINT_URL");
}

S3Result<ResolvedEndpoint> resolve_endpoint(const ClientConfig& cfg) {
  ResolvedEndpoint ep;
  if (!cfg.endpoint_url) {
    if (cfg.region.empty())
      return std::unexpected(construction_failure("no region is set for the S3 client"));
    for (char c : cfg.region)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-'))
        return std::unexpected(construction_failure("the region name is not valid"));
    ep.scheme = "https";
    bool cn = cfg.region.rfind("cn-", 0) == 0;
    ep.host = "s3." + cfg.region + (cn ? ".amazonaws.com.cn" : ".amazonaws.com");
    return ep;
  }
  auto u = split_url(*cfg.endpoint_url);
  if (!u || u->host.empty())
    return std::unexpected(construction_failure("the endpoint URL is not valid"));
  if (u->scheme != "https" && u->scheme != "http")
    return std::unexpected(construction_failure("the endpoint URL must use https"));
  if (u->has_userinfo || !u->query.empty() || u->has_fragment ||
      cfg.endpoint_url->find('?') != std::string::npos)
    return std::unexpected(
        construction_failure("the endpoint URL must not carry credentials, a query or a fragment"));
  ep.scheme = u->scheme;
  ep.host = to_lower_ascii(u->host);
  ep.port = u->port;
  std::string base = u->path;
  while (!base.empty() && base.back() == '/') base.pop_back();
  ep.base_path = base;
  ep.custom = true;
  return ep;
}

bool dns_compatible_bucket(std::string_view b) {
  if (b.size() < 3 || b.size() > 63) return false;
  for (char c : b)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  if (b.front() == '-' || b.front() == '.' || b.back() == '-' || b.back() == '.') return false;
  if (b.find("..") != std::string_view::npos || b.find(".-") != std::string_view::npos ||
      b.find("-.") != std::string_view::npos)
    return false;
  if (is_ip_host(b)) return false;
  return true;
}

std::string encode_key(std::string_view key) { return uri_encode(key, true); }

std::string copy_source_header(std::string_view bucket, std::string_view key,
                               const std::optional<std::string>& version_id) {
  std::string s = uri_encode(bucket) + "/" + encode_key(key);
  if (version_id) s += "?versionId=" + uri_encode(*version_id);
  return s;
}

static std::string authority(const ResolvedEndpoint& ep, std::string_view host_prefix) {
  std::string a;
  if (!host_prefix.empty()) {
    a += host_prefix;
    a += '.';
  }
  a += ep.host;
  if (ep.port) a += ":" + std::to_string(*ep.port);
  return a;
}

std::string object_url(const ResolvedEndpoint& ep, bool force_path_style, std::string_view bucket,
                       std::string_view key, std::string_view query) {
  bool virtual_host = !bucket.empty() && !force_path_style && dns_compatible_bucket(bucket) &&
                      !(ep.scheme == "https" && bucket.find('.') != std::string_view::npos) &&
                      !is_ip_host(ep.host);
  std::string url = ep.scheme + "://";
  if (virtual_host) {
    url += authority(ep, bucket);
    url += ep.base_path;
    url += "/";
    url += encode_key(key);
  } else {
    url += authority(ep, "");
    url += ep.base_path;
    if (bucket.empty()) {
      url += "/";
    } else {
      url += "/";
      url += uri_encode(bucket);
      if (!key.empty()) {
        url += "/";
        url += encode_key(key);
      }
    }
  }
  if (!query.empty()) {
    url += "?";
    url += query;
  }
  return url;
}

std::string tagging_header(const std::vector<Tag>& tags) {
  std::string s;
  for (const auto& t : tags) {
    if (!s.empty()) s += '&';
    s += uri_encode(t.key) + "=" + uri_encode(t.value);
  }
  return s;
}

std::size_t listing_body_bound(std::size_t entries) {
  // A key or prefix is at most 1,024 bytes of UTF-8, and XML escaping grows a byte to at most six
  // ("&quot;", "&apos;", "&#127;"; a reference to a longer character is fewer bytes per byte).
  constexpr std::size_t kEscapedKey = 6 * 1024;
  // An entry's other fields (ETag, size, dates, storage class, upload id, owner and initiator,
  // checksums, restore status, element names and the indentation of a pretty-printed answer).
  constexpr std::size_t kEntryFields = 4 * 1024;
  // The page's own fields: bucket, counts and flags, and the echoed prefix, delimiter, markers
  // and tokens (eight keys' worth).
  constexpr std::size_t kPageFields = 64 * 1024 + 8 * kEscapedKey;
  constexpr std::size_t kPerEntry = kEscapedKey + kEntryFields;
  if (entries > (std::numeric_limits<std::size_t>::max() - kPageFields) / kPerEntry)
    return std::numeric_limits<std::size_t>::max();
  return kPageFields + entries * kPerEntry;
}

// --- retry rules
// ------------------------------------------------------------------------------------

bool is_retryable_error_code(std::string_view c) noexcept {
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

// --- response headers
// -------------------------------------------------------------------------------

static std::optional<std::string> hdr(const Headers& h, std::string_view name) {
  auto v = h.get(name);
  if (!v) return std::nullopt;
  return std::string(*v);
}

static std::optional<bool> hdr_bool(const Headers& h, std::string_view name) {
  auto v = h.get(name);
  if (!v) return std::nullopt;
  if (iequals(*v, "true")) return true;
  if (iequals(*v, "false")) return false;
  return std::nullopt;
}

static Checksums read_checksums(const Headers& h) {
  Checksums c;
  c.crc32 = hdr(h, "x-amz-checksum-crc32");
  c.crc32c = hdr(h, "x-amz-checksum-crc32c");
  c.crc64nvme = hdr(h, "x-amz-checksum-crc64nvme");
  c.sha1 = hdr(h, "x-amz-checksum-sha1");
  c.sha256 = hdr(h, "x-amz-checksum-sha256");
  c.type = hdr(h, "x-amz-checksum-type");
  return c;
}

ObjectHeaders parse_object_headers(const Headers& h) {
  ObjectHeaders o;
  if (auto v = h.get("content-length")) {
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec == std::errc() && p == v->data() + v->size()) o.content_length = n;
  }
  if (auto v = h.get("last-modified")) o.last_modified = parse_http_date(*v);
  o.etag = hdr(h, "etag");
  o.version_id = hdr(h, "x-amz-version-id");
  o.content_type = hdr(h, "content-type");
  o.cache_control = hdr(h, "cache-control");
  o.content_disposition = hdr(h, "content-disposition");
  o.content_encoding = hdr(h, "content-encoding");
  o.content_language = hdr(h, "content-language");
  o.expires = hdr(h, "expires");
  o.storage_class = hdr(h, "x-amz-storage-class");
  o.server_side_encryption = hdr(h, "x-amz-server-side-encryption");
  o.sse_kms_key_id = hdr(h, "x-amz-server-side-encryption-aws-kms-key-id");
  o.bucket_key_enabled = hdr_bool(h, "x-amz-server-side-encryption-bucket-key-enabled");
  o.sse_customer_algorithm = hdr(h, "x-amz-server-side-encryption-customer-algorithm");
  o.restore = hdr(h, "x-amz-restore");
  o.archive_status = hdr(h, "x-amz-archive-status");
  o.object_lock_mode = hdr(h, "x-amz-object-lock-mode");
  if (auto v = h.get("x-amz-object-lock-retain-until-date"))
    o.object_lock_retain_until = parse_iso8601(*v);
  o.object_lock_legal_hold = hdr(h, "x-amz-object-lock-legal-hold");
  o.website_redirect_location = hdr(h, "x-amz-website-redirect-location");
  o.delete_marker = hdr_bool(h, "x-amz-delete-marker");
  o.content_range = hdr(h, "content-range");
  o.accept_ranges = hdr(h, "accept-ranges");
  for (const auto& x : h) {
    if (x.name.size() > 11 && iequals(std::string_view(x.name).substr(0, 11), "x-amz-meta-"))
      o.metadata[to_lower_ascii(std::string_view(x.name).substr(11))] = x.value;
  }
  o.checksums = read_checksums(h);
  o.raw = h;
  return o;
}

// --- request execution
// ------------------------------------------------------------------------------

struct S3Client::Impl {
  std::shared_ptr<HttpClient> http;
  std::mutex rng_mu;
  std::mt19937_64 rng{std::random_device{}()};

  double random01() {
    std::lock_guard lk(rng_mu);
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  }
};

namespace {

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
  bool transfer_part = false;
  std::optional<std::size_t> max_body;  // a bound on the answer's body below the transport's
};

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
    s += "=" + uri_encode(v);
  }
  return s;
}

// The error element an answer's root is or wraps: <Error> itself, or the <Error> child of
// <ErrorResponse> (and of any other root that carries one).
pugi::xml_node error_element(const pugi::xml_node& root) {
  std::string_view rn = root.name();
  if (rn == "Error") return root;
  return root.child("Error");
}

// Fills `f` as a service error from an error document's root; false when the root is no error
// document.
bool read_service_error(const pugi::xml_node& root, Failure& f) {
  pugi::xml_node e = error_element(root);
  if (!e) return false;
  f.kind = FailureKind::service;
  f.code = child_text(e, "Code");
  f.message = child_text(e, "Message");
  if (auto rid = child_text(e, "RequestId")) f.request_id = rid;
  if (!f.request_id) f.request_id = child_text(root, "RequestId");
  f.region = child_text(e, "Region");
  f.text = "service error";
  std::string c = f.code.value_or("unknown error");
  if (f.message) c += ": " + *f.message;
  f.causes.push_back({c, std::nullopt});
  return true;
}

Failure error_from_response(int status, const Headers& headers, std::string_view body, bool head) {
  Failure f;
  f.status = status;
  f.headers = headers;
  f.request_id = hdr(headers, "x-amz-request-id");
  bool blank = body.find_first_not_of(" \t\r\n") == std::string_view::npos;
  if (blank) {
    f.kind = FailureKind::service;
    if (head && status == 404) f.code = "NotFound";
    f.text = "service error";
    f.causes.push_back({"HTTP " + std::to_string(status) + (f.code ? " " + *f.code : std::string()),
                        std::nullopt});
    return f;
  }
  pugi::xml_document doc;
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
      return !f.cancelled && f.connector != ConnectorErrorKind::user;
    case FailureKind::response:
      return is_retryable_status(f.status);
    case FailureKind::service:
      return (f.code && is_retryable_error_code(*f.code)) || is_retryable_status(f.status);
    case FailureKind::stream:
      return false;
  }
  return false;
}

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
                         Attempt attempt) {
  const auto& cfg = c.config();
  unsigned max = std::max(1u, cfg.max_attempts);
  std::optional<std::chrono::milliseconds> limit = cfg.operation_timeout;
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
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(op_timeout_failure());
      remaining = left;
    }
    S3Result<T> r = attempt(remaining);
    if (r) return r;
    Failure& f = r.error();
    if (f.cancelled || stop.stop_requested()) return std::unexpected(cancelled_failure());
    if (f.kind == FailureKind::timeout && deadline && std::chrono::steady_clock::now() >= *deadline)
      return std::unexpected(op_timeout_failure());
    if (i >= max || !retryable(f)) return r;
    double base = static_cast<double>(cfg.initial_backoff.count()) *
                  std::pow(2.0, static_cast<double>(i - 1));
    base = std::min(base, static_cast<double>(cfg.max_backoff.count()));
    auto delay = std::chrono::microseconds(static_cast<long long>(impl.random01() * base * 1000.0));
    if (deadline && std::chrono::steady_clock::now() + delay >= *deadline)
      return std::unexpected(op_timeout_failure());
    if (!sleep_for_or_stop(delay, stop)) return std::unexpected(cancelled_failure());
  }
}

}  // namespace

namespace detail {

struct Runner {
  const S3Client& c;
  S3Client::Impl& impl;

  S3Result<HttpRequest> prepare(const Op& op, std::optional<std::chrono::milliseconds> remaining,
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
    if (!op.body) {
      payload = std::string(kEmptyPayloadSha256);
    } else if (auto m = op.body->memory()) {
      payload = sha256_hex(*m);
    } else {
      payload = std::string(kUnsignedPayload);
    }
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

  S3Result<HttpResponse> run(const Op& op, std::stop_token stop) const {
    return with_retries<HttpResponse>(c, impl, stop, op.bound, [&](auto remaining) -> S3Result<HttpResponse> {
      auto hr = prepare(op, remaining, stop);
      if (!hr) return std::unexpected(hr.error());
      auto resp = impl.http->send(*hr, stop);
      if (!resp) return std::unexpected(resp.error());
      if (resp->status >= 300 || resp->status < 200)
        return std::unexpected(
            error_from_response(resp->status, resp->headers, resp->body, op.method == "HEAD"));
      if (error_document(resp->body))
        return std::unexpected(
            error_from_response(resp->status, resp->headers, resp->body, false));
      if (op.error_in_200) {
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

  S3Result<std::unique_ptr<BodyStream>> open(const Op& op, std::stop_token stop) const {
    // The body streams: only the wait for the headers is bounded like an answer.
    return with_retries<std::unique_ptr<BodyStream>>(
        c, impl, stop, Bound::body, [&](auto remaining) -> S3Result<std::unique_ptr<BodyStream>> {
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
            auto ch = (*s)->next(stop);
            if (!ch) {
              if (ch.error().cancelled) return std::unexpected(ch.error());
              break;
            }
            if (!*ch) break;
            body.append(**ch);
          }
          if (body.size() > kErrorBodyCap) body.resize(kErrorBodyCap);
          return std::unexpected(error_from_response(st, (*s)->headers(), body, false));
        });
  }
};

}  // namespace detail

// --- construction
// -----------------------------------------------------------------------------------

S3Result<std::shared_ptr<S3Client>> S3Client::create(ClientConfig cfg) {
  if (!cfg.credentials)
    return std::unexpected(construction_failure("no credentials provider is configured"));
  auto ep = resolve_endpoint(cfg);
  if (!ep) return std::unexpected(ep.error());
  if (ep->scheme == "http")
    cfg.transport.allow_http =
        cfg.transport.allow_http || (cfg.http && cfg.http->options().allow_http);
  if (ep->scheme == "http" &&
      !(cfg.http ? cfg.http->options().allow_http : cfg.transport.allow_http))
    return std::unexpected(construction_failure("plain HTTP endpoints are not allowed"));
  std::shared_ptr<S3Client> c(new S3Client());
  c->impl_ = std::make_shared<Impl>();
  c->impl_->http = cfg.http ? cfg.http : std::make_shared<HttpClient>(cfg.transport);
  c->ep_ = *ep;
  c->cfg_ = std::move(cfg);
  return c;
}

// --- helpers for operations
// -------------------------------------------------------------------------

namespace {

std::optional<Failure> require(
    std::initializer_list<std::pair<const char*, const std::string*>> fields) {
  for (auto& [name, v] : fields)
    if (v->empty()) return construction_failure(std::string("the request has an empty ") + name);
  return std::nullopt;
}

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

void add_meta(Headers& h, const std::map<std::string, std::string>& m) {
  for (const auto& [k, v] : m) h.set("x-amz-meta-" + k, v);
}

void add_sse(Headers& h, const SseHeaders& s) {
  set_opt(h, "x-amz-server-side-encryption", s.server_side_encryption);
  set_opt(h, "x-amz-server-side-encryption-aws-kms-key-id", s.sse_kms_key_id);
  if (s.bucket_key_enabled)
    h.set("x-amz-server-side-encryption-bucket-key-enabled",
          *s.bucket_key_enabled ? "true" : "false");
}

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

// Computes a checksum of a body in one pass (64 KiB reads), then rewinds it.
S3Result<std::string> body_checksum(RequestBody& body, ChecksumAlgorithm a) {
  auto h = make_hasher(a);
  if (!h) return std::string();
  if (auto m = body.memory()) {
    h->update(*m);
    return h->finish_base64();
  }
  if (auto r = body.rewind(); !r)
    return std::unexpected(
        construction_failure("the request body could not be read", {{r.error(), std::nullopt}}));
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = body.read(std::span<char>(buf.data(), buf.size()));
    if (!n)
      return std::unexpected(
          construction_failure("the request body could not be read", {{n.error(), std::nullopt}}));
    if (*n == 0) break;
    h->update(std::string_view(buf.data(), *n));
  }
  if (auto r = body.rewind(); !r)
    return std::unexpected(
        construction_failure("the request body could not be read", {{r.error(), std::nullopt}}));
  return h->finish_base64();
}

std::string_view local_name(const pugi::xml_node& n) {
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

// --- listing pages
// -----------------------------------------------------------------------------------

// A listing that asks for no number gets the service's default page.
constexpr std::size_t kDefaultPageEntries = 1000;

std::size_t entries_asked(std::optional<int> max) {
  if (!max) return kDefaultPageEntries;
  return static_cast<std::size_t>(std::max(0, *max));
}

// Elements of one entry (an object's Contents has about a dozen with its owner, checksums and
// restore status) and of the page itself (its name, prefix, markers, tokens, counts): a page with
// more is no listing, and is refused before a document of that many nodes is built.
constexpr std::size_t kEntryElements = 32;
constexpr std::size_t kPageElements = 64;

// Start tags in `body` ("<" and a name's first character), counted up to `limit` + 1. A real
// page has a raw "<" only in its markup; one in a comment or CDATA only counts more.
std::size_t start_tags(std::string_view body, std::size_t limit) {
  std::size_t n = 0;
  for (std::size_t i = body.find('<'); i != std::string_view::npos && n <= limit; i = body.find('<', i + 1)) {
    if (i + 1 < body.size() && body[i + 1] != '/' && body[i + 1] != '!' && body[i + 1] != '?') ++n;
  }
  return n;
}

// A page whose body or markup is larger than `asked` entries can need: a response failure.
std::optional<Failure> refused_page(const HttpResponse& r, const char* what, std::size_t asked) {
  if (const std::size_t bound = listing_body_bound(asked); r.body.size() > bound) {
    Failure f = parse_failure(r, what);
    f.text = "the response body is too large";
    f.body_over_limit = bound;
    return f;
  }
  const std::size_t limit = kPageElements + asked * kEntryElements;
  if (start_tags(r.body, limit) <= limit) return std::nullopt;
  Failure f = parse_failure(r, what);
  f.causes.push_back({"the page holds more elements than " + std::to_string(asked) + " entries have", std::nullopt});
  return f;
}

// Counts a page's entries as they are read; more than were asked for make the page malformed.
// Such a page is refused, not cut: its continuation would start after the entries it dropped.
struct EntryCount {
  const HttpResponse& r;
  const char* what;
  std::size_t asked;
  std::size_t seen = 0;

  bool take() { return ++seen <= asked; }
  Failure failure() const {
    Failure f = parse_failure(r, what);
    f.causes.push_back({"the page lists more than the " + std::to_string(asked) + " entries asked for", std::nullopt});
    return f;
  }
};

// Validates a complete 200 body against its full-object checksum while it streams.
class ObjectBodyImpl final : public ObjectBody {
 public:
  ObjectBodyImpl(std::unique_ptr<BodyStream> s, std::unique_ptr<Hasher> h, std::string expected)
      : s_(std::move(s)),
        h_(std::move(h)),
        expected_(std::move(expected)),
        headers_(parse_object_headers(s_->headers())) {}
  const ObjectHeaders& headers() const noexcept override { return headers_; }
  int status() const noexcept override { return s_->status(); }
  S3Result<std::optional<std::string_view>> next(std::stop_token stop) override {
    auto r = s_->next(stop);
    if (!r) return r;
    if (*r) {
      received_ += (*r)->size();
      if (h_) h_->update(**r);
      return r;
    }
    if (auto end = check_end(); !end) return std::unexpected(std::move(end).error());
    return r;
  }

  S3Result<void> drain(std::stop_token stop, const std::function<bool(std::string_view)>& sink) override {
    const std::function<bool(std::string_view)> counted = [&](std::string_view chunk) {
      received_ += chunk.size();
      if (h_) h_->update(chunk);
      return sink(chunk);
    };
    if (auto r = s_->drain(stop, counted); !r) return r;
    return check_end();
  }

 private:
  // At the body's end: the announced length and the full-object checksum.
  S3Result<void> check_end() {
    if (headers_.content_length &&
        received_ != static_cast<std::uint64_t>(*headers_.content_length)) {
      Failure f;
      f.kind = FailureKind::stream;
      f.text = "the response body ended early";
      return std::unexpected(f);
    }
    if (h_) {
      auto got = h_->finish_base64();
      h_.reset();
      if (got != expected_) {
        Failure f;
        f.kind = FailureKind::stream;
        f.text = "checksum mismatch";
        f.causes.push_back({"the object's data did not match its stored checksum", std::nullopt});
        return std::unexpected(f);
      }
    }
    return {};
  }

  std::unique_ptr<BodyStream> s_;
  std::unique_ptr<Hasher> h_;
  std::string expected_;
  ObjectHeaders headers_;
  std::uint64_t received_ = 0;
};

std::optional<std::uint64_t> range_start(std::string_view range) {
  // "bytes=N-" or "bytes=N-M"
  if (range.substr(0, 6) != "bytes=") return std::nullopt;
  range.remove_prefix(6);
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(range.data(), range.data() + range.size(), v);
  if (ec != std::errc() || p == range.data()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> content_range_start(std::string_view cr) {
  // "bytes N-M/T"
  auto sp = cr.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  cr.remove_prefix(sp + 1);
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(cr.data(), cr.data() + cr.size(), v);
  if (ec != std::errc() || p == cr.data()) return std::nullopt;
  return v;
}

}  // namespace

#define OSTREL_RUNNER detail::Runner run{*this, *impl_};
#define OSTREL_REQUIRE(...) \
  if (auto bad = require({__VA_ARGS__})) return std::unexpected(*bad);

// --- bucket operations
// ------------------------------------------------------------------------------

S3Result<ListBucketsResponse> S3Client::list_buckets(const ListBucketsRequest& r,
                                                     std::stop_token st) const {
  OSTREL_RUNNER
  Op op;
  if (r.continuation_token) op.query.emplace_back("continuation-token", *r.continuation_token);
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  return parse_doc<ListBucketsResponse>(
      *resp, "bucket list", "ListAllMyBucketsResult", [](pugi::xml_node root) -> S3Result<ListBucketsResponse> {
        ListBucketsResponse out;
        for (auto b : root.child("Buckets").children("Bucket")) {
          BucketEntry e;
          e.name = child_text(b, "Name").value_or("");
          if (auto d = child_text(b, "CreationDate")) e.creation_date = parse_iso8601(*d);
          e.bucket_region = child_text(b, "BucketRegion");
          out.buckets.push_back(std::move(e));
        }
        out.continuation_token = child_text(root, "ContinuationToken");
        if (out.continuation_token && out.continuation_token->empty())
          out.continuation_token.reset();
        auto owner = root.child("Owner");
        if (owner) {
          out.owner_id = child_text(owner, "ID");
          out.owner_display_name = child_text(owner, "DisplayName");
        }
        return out;
      });
}

S3Result<void> S3Client::create_bucket(const CreateBucketRequest& r, std::stop_token st) const {
  OSTREL_REQUIRE({"bucket name", &r.bucket})
  OSTREL_RUNNER
  Op op;
  op.method = "PUT";
  op.bucket = r.bucket;
  if (r.location_constraint) {
    op.body = memory_body(
        "<CreateBucketConfiguration "
        "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LocationConstraint>" +
        xml_escape(*r.location_constraint) + "</LocationConstraint></CreateBucketConfiguration>");
    op.headers.set("Content-Type", "application/xml");
  }
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  return {};
}

S3Result<void> S3Client::delete_bucket(const std::string& bucket, std::stop_token st) const {
  OSTREL_REQUIRE({"bucket name", &bucket})
  OSTREL_RUNNER
  Op op;
  op.method = "DELETE";
  op.bucket = bucket;
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  return {};
}

S3Result<HeadBucketResponse> S3Client::head_bucket(const std::string& bucket,
                                                   std::stop_token st) const {
  OSTREL_REQUIRE({"bucket name", &bucket})
  OSTREL_RUNNER
  Op op;
  op.method = "HEAD";
  op.bucket = bucket;
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  HeadBucketResponse out;
  out.bucket_region = hdr(resp->headers, "x-amz-bucket-region");
  out.headers = resp->headers;
  return out;
}

S3Result<BucketLocationResponse> S3Client::get_bucket_location(const std::string& bucket,
                                                               std::stop_token st) const {
  OSTREL_REQUIRE({"bucket name", &bucket})
  OSTREL_RUNNER
  Op op;
  op.bucket = bucket;
  op.query.emplace_back("location", "");
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  return parse_doc<BucketLocationResponse>(
      *resp, "bucket location", "LocationConstraint", [](pugi::xml_node root) -> S3Result<BucketLocationResponse> {
        BucketLocationResponse out;
        std::string t;
        for (auto c : root.children())
          if (c.type() == pugi::node_pcdata) t += c.value();
        if (!t.empty()) out.location_constraint = t;
        return out;
      });
}

S3Result<BucketVersioningResponse> S3Client::get_bucket_versioning(const std::string& bucket,
                                                                   std::stop_token st) const {
  OSTREL_REQUIRE({"bucket name", &bucket})
  OSTREL_RUNNER
  Op op;
  op.bucket = bucket;
  op.query.emplace_back("versioning", "");
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  return parse_doc<BucketVersioningResponse>(
      *resp, "versioning configuration", "VersioningConfiguration",
      [](pugi::xml_node root) -> S3Result<BucketVersioningResponse> {
        BucketVersioningResponse out;
        out.status = child_text(root, "Status");
        out.mfa_delete = child_text(root, "MfaDelete");
        return out;
      });
}

S3Result<BucketEncryptionResponse> S3Client::get_bucket_encryption(const std::string& bucket,
                                                                   std::stop_token st) const {
  OSTREL_REQUIRE({"bucket name", &bucket})
  OSTREL_RUNNER
  Op op;
  op.bucket = bucket;
  op.query.emplace_back("encryption", "");
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  return parse_doc<BucketEncryptionResponse>(
      *resp, "encryption configuration", "ServerSideEncryptionConfiguration",
      [](pugi::xml_node root) -> S3Result<BucketEncryptionResponse> {
        BucketEncryptionResponse out;
        for (auto rule : root.children("Rule")) {
          EncryptionRule e;
          auto d = rule.child("ApplyServerSideEncryptionByDefault");
          if (d) {
            e.has_default = true;
            e.sse_algorithm = child_text(d, "SSEAlgorithm");
            e.kms_master_key_id = child_text(d, "KMSMasterKeyID");
          }
          e.bucket_key_enabled = child_bool(rule, "BucketKeyEnabled");
          out.rules.push_back(std::move(e));
        }
        return out;
      });
}

S3Result<ObjectLockConfigurationResponse> S3Client::get_object_lock_configuration(
    const std::string& bucket, std::stop_token st) const {
  OSTREL_REQUIRE({"bucket name", &bucket})
  OSTREL_RUNNER
  Op op;
  op.bucket = bucket;
  op.query.emplace_back("object-lock", "");
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  ObjectLockConfigurationResponse out;
  if (resp->body.find_first_not_of(" \t\r\n") == std::string::npos) return out;
  return parse_doc<ObjectLockConfigurationResponse>(
      *resp, "object lock configuration", "ObjectLockConfiguration",
      [](pugi::xml_node root) -> S3Result<ObjectLockConfigurationResponse> {
        ObjectLockConfigurationResponse o;
        o.has_configuration = std::string_view(root.name()) == "ObjectLockConfiguration";
        o.object_lock_enabled = child_text(root, "ObjectLockEnabled");
        return o;
      });
}

S3Result<ListMultipartUploadsResponse> S3Client::list_multipart_uploads(
    const ListMultipartUploadsRequest& r, std::stop_token st) const {
  OSTREL_REQUIRE({"bucket name", &r.bucket})
  OSTREL_RUNNER
  Op op;
  op.bucket = r.bucket;
  if (r.key_marker) op.query.emplace_back("key-marker", *r.key_marker);
  op.query.emplace_back("uploads", "");
  if (r.upload_id_marker) op.query.emplace_back("upload-id-marker", *r.upload_id_marker);
  // max-uploads is not sent: the service's page is its default of 1,000.
  const std::size_t asked = entries_asked(std::nullopt);
  op.max_body = listing_body_bound(asked);
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  if (auto refused = refused_page(*resp, "upload list", asked)) return std::unexpected(std::move(*refused));
  return parse_doc<ListMultipartUploadsResponse>(
      *resp, "upload list", "ListMultipartUploadsResult", [&](pugi::xml_node root) -> S3Result<ListMultipartUploadsResponse> {
        ListMultipartUploadsResponse out;
        EntryCount count{*resp, "upload list", asked};
        for (auto u : root.children("Upload")) {
          if (!count.take()) return std::unexpected(count.failure());
          MultipartUploadEntry e;
          e.key = child_text(u, "Key");
          e.upload_id = child_text(u, "UploadId");
          e.storage_class = child_text(u, "StorageClass");
          if (auto d = child_text(u, "Initiated")) e.initiated = parse_iso8601(*d);
          auto ini = u.child("Initiator");
          if (ini) {
            e.initiator_id = child_text(ini, "ID");
            e.initiator_display_name = child_text(ini, "DisplayName");
          }
          out.uploads.push_back(std::move(e));
        }
        out.is_truncated = child_bool(root, "IsTruncated");
        out.next_key_marker = child_text(root, "NextKeyMarker");
        out.next_upload_id_marker = child_text(root, "NextUploadIdMarker");
        return out;
      });
}

S3Result<void> S3Client::abort_multipart_upload(const AbortMultipartUploadRequest& r,
                                                std::stop_token st) const {
  OSTREL_REQUIRE({"bucket name", &r.bucket}, {"key", &r.key}, {"upload id", &r.upload_id})
  OSTREL_RUNNER
  Op op;
  op.method = "DELETE";
  op.bucket = r.bucket;
  op.key = r.key;
  op.object = true;
  op.query.emplace_back("uploadId", r.upload_id);
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  return {};
}

// --- object operations
// ------------------------------------------------------------------------------

static S3Result<ListObjectsV2Response> read_object_list(HttpResponse& r, std::size_t asked) {
  if (auto refused = refused_page(r, "object list", asked)) return std::unexpected(std::move(*refused));
  return parse_doc<ListObjectsV2Response>(
      r, "object list", "ListBucketResult", [&](pugi::xml_node root) -> S3Result<ListObjectsV2Response> {
        ListObjectsV2Response out;
        // A common prefix counts against the asked number as a key does.
        EntryCount count{r, "object list", asked};
        for (auto c : root.children("Contents")) {
          if (!count.take()) return std::unexpected(count.failure());
          ObjectSummary o;
          o.key = child_text(c, "Key");
          o.size = child_int(c, "Size");
          if (auto d = child_text(c, "LastModified")) o.last_modified = parse_iso8601(*d);
          o.etag = child_text(c, "ETag");
          o.storage_class = child_text(c, "StorageClass");
          out.contents.push_back(std::move(o));
        }
        for (auto p : root.children("CommonPrefixes")) {
          if (!count.take()) return std::unexpected(count.failure());
          if (auto t = child_text(p, "Prefix")) out.common_prefixes.push_back(*t);
        }
        if (auto kc = child_int(root, "KeyCount")) out.key_count = static_cast<int>(*kc);
        out.is_truncated = child_bool(root, "IsTruncated");
        out.next_continuation_token = child_text(root, "NextContinuationToken");
        return out;
      });
}

S3Result<ListObjectsV2Response> read_object_list(std::string body, std::size_t asked) {
  HttpResponse r;
  r.status = 200;
  r.body = std::move(body);
  return read_object_list(r, asked);
}

S3Result<ListObjectsV2Response> S3Client::list_objects_v2(const ListObjectsV2Request& r,
                                                          std::stop_token st) const {
  OSTREL_REQUIRE({"bucket name", &r.bucket})
  OSTREL_RUNNER
  Op op;
  op.bucket = r.bucket;
  op.query.emplace_back("list-type", "2");
  if (r.continuation_token) op.query.emplace_back("continuation-token", *r.continuation_token);
  if (r.delimiter) op.query.emplace_back("delimiter", *r.delimiter);
  if (r.max_keys) op.query.emplace_back("max-keys", std::to_string(*r.max_keys));
  op.query.emplace_back("prefix", r.prefix);
  if (r.start_after) op.query.emplace_back("start-after", *r.start_after);
  const std::size_t asked = entries_asked(r.max_keys);
  op.max_body = listing_body_bound(asked);
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  return read_object_list(*resp, asked);
}

S3Result<ObjectHeaders> S3Client::head_object(const HeadObjectRequest& r,
                                              std::stop_token st) const {
  OSTREL_REQUIRE({"bucket name", &r.bucket}, {"key", &r.key})
  OSTREL_RUNNER
  Op op;
  op.method = "HEAD";
  op.bucket = r.bucket;
  op.key = r.key;
  op.object = true;
  if (r.version_id) op.query.emplace_back("versionId", *r.version_id);
  if (r.checksum_mode) op.headers.set("x-amz-checksum-mode", "ENABLED");
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  return parse_object_headers(resp->headers);
}

S3Result<std::unique_ptr<ObjectBody>> S3Client::get_object(const GetObjectRequest& r,
                                                           std::stop_token st) const {
  OSTREL_REQUIRE({"bucket name", &r.bucket}, {"key", &r.key})
  OSTREL_RUNNER
  Op op;
  op.bucket = r.bucket;
  op.key = r.key;
  op.object = true;
  if (r.version_id) op.query.emplace_back("versionId", *r.version_id);
  set_opt(op.headers, "Range", r.range);
  set_opt(op.headers, "If-Match", r.if_match);
  bool validate = cfg_.response_checksum == ChecksumMode::when_supported;
  if (validate) op.headers.set("x-amz-checksum-mode", "ENABLED");
  op.transfer_part = r.transfer_part;
  auto s = run.open(op, st);
  if (!s) return std::unexpected(s.error());
  int status = (*s)->status();
  const Headers& h = (*s)->headers();
  if (r.range) {
    auto want = range_start(*r.range);
    auto cr = h.get("content-range");
    auto got = cr ? content_range_start(*cr) : std::nullopt;
    bool ok =
        status == 206 ? (want && got && *want == *got) : (status == 200 && want && *want == 0);
    if (!ok) {
      Failure f;
      f.kind = FailureKind::response;
      f.status = status;
      f.headers = h;
      f.text = "unhandled response";
      f.causes.push_back({"the answer does not start at the requested byte", std::nullopt});
      return std::unexpected(f);
    }
  }
  std::unique_ptr<Hasher> hasher;
  std::string expected;
  if (validate && status == 200) {
    auto type = h.get("x-amz-checksum-type");
    if (!type || !iequals(*type, "COMPOSITE")) {
      for (auto a : {ChecksumAlgorithm::crc64nvme, ChecksumAlgorithm::crc32,
                     ChecksumAlgorithm::crc32c, ChecksumAlgorithm::sha1,
                     ChecksumAlgorithm::sha256}) {
        auto v = h.get(checksum_header_name(a));
        if (v && v->find('-') == std::string_view::npos) {
          hasher = make_hasher(a);
          expected = std::string(*v);
          break;
        }
      }
    }
  }
  return std::unique_ptr<ObjectBody>(
      std::make_unique<ObjectBodyImpl>(std::move(*s), std::move(hasher), expected));
}

S3Result<PutObjectResponse> S3Client::put_object(const PutObjectRequest& r,
                                                 std::stop_token st) const {
  OSTREL_REQUIRE({"bucket name", &r.bucket}, {"key", &r.key})
  OSTREL_RUNNER
  Op op;
  op.method = "PUT";
  op.bucket = r.bucket;
  op.key = r.key;
  op.object = true;
  op.body = r.body ? r.body : memory_body({});
  add_content(op.headers, r.content);
  add_meta(op.headers, r.metadata);
  set_opt(op.headers, "x-amz-storage-class", r.storage_class);
  add_sse(op.headers, r.sse);
  set_opt(op.headers, "Content-MD5", r.content_md5);
  if (cfg_.request_checksum == ChecksumMode::when_supported) {
    auto sum = body_checksum(*op.body, ChecksumAlgorithm::crc32);
    if (!sum) return std::unexpected(sum.error());
    op.headers.set("x-amz-checksum-crc32", *sum);
  }
  // Small in-memory bodies (folder markers) are answers; file bodies stream.
  if (auto m = op.body->memory(); !m || m->size() > (8u << 20)) op.bound = Bound::body;
  op.transfer_part = r.transfer_part;
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  PutObjectResponse out;
  out.etag = hdr(resp->headers, "etag");
  out.version_id = hdr(resp->headers, "x-amz-version-id");
  out.checksums = read_checksums(resp->headers);
  return out;
}

S3Result<void> S3Client::delete_object(const DeleteObjectRequest& r, std::stop_token st) const {
  OSTREL_REQUIRE({"bucket name", &r.bucket}, {"key", &r.key})
  OSTREL_RUNNER
  Op op;
  op.method = "DELETE";
  op.bucket = r.bucket;
  op.key = r.key;
  op.object = true;
  if (r.version_id) op.query.emplace_back("versionId", *r.version_id);
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  return {};
}

S3Result<DeleteObjectsResponse> S3Client::delete_objects(const DeleteObjectsRequest& r,
                                                         std::stop_token st) const {
  OSTREL_REQUIRE({"bucket name", &r.bucket})
  if (r.objects.empty() || r.objects.size() > 1000)
    return std::unexpected(construction_failure("a delete request takes 1 to 1000 keys"));
  for (const auto& o : r.objects)
    if (o.key.empty()) return std::unexpected(construction_failure("the request has an empty key"));
  OSTREL_RUNNER
  std::string body = "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (const auto& o : r.objects) {
    body += "<Object><Key>" + xml_escape(o.key) + "</Key>";
    if (o.version_id) body += "<VersionId>" + xml_escape(*o.version_id) + "</VersionId>";
    body += "</Object>";
  }
  if (r.quiet) body += "<Quiet>true</Quiet>";
  body += "</Delete>";
  Op op;
  op.method = "POST";
  op.bucket = r.bucket;
  op.query.emplace_back("delete", "");
  op.headers.set("Content-MD5", md5_base64(body));
  op.headers.set("Content-Type", "application/xml");
  op.body = memory_body(std::move(body));
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  if (resp->body.find_first_not_of(" \t\r\n") == std::string::npos) return DeleteObjectsResponse{};
  return parse_doc<DeleteObjectsResponse>(
      *resp, "delete result", "DeleteResult", [](pugi::xml_node root) -> S3Result<DeleteObjectsResponse> {
        DeleteObjectsResponse out;
        for (auto d : root.children("Deleted"))
          out.deleted.push_back({child_text(d, "Key"), child_text(d, "VersionId")});
        for (auto e : root.children("Error"))
          out.errors.push_back({child_text(e, "Key"), child_text(e, "VersionId"),
                                child_text(e, "Code"), child_text(e, "Message")});
        return out;
      });
}

S3Result<CopyObjectResponse> S3Client::copy_object(const CopyObjectRequest& r,
                                                   std::stop_token st) const {
  OSTREL_REQUIRE({"bucket name", &r.bucket}, {"key", &r.key},
                 {"source bucket name", &r.source_bucket}, {"source key", &r.source_key})
  OSTREL_RUNNER
  Op op;
  op.method = "PUT";
  op.bucket = r.bucket;
  op.key = r.key;
  op.object = true;
  op.error_in_200 = true;
  op.headers.set("x-amz-copy-source",
                 copy_source_header(r.source_bucket, r.source_key, r.source_version_id));
  set_opt(op.headers, "x-amz-copy-source-if-match", r.copy_source_if_match);
  set_opt(op.headers, "x-amz-metadata-directive", r.metadata_directive);
  set_opt(op.headers, "x-amz-tagging-directive", r.tagging_directive);
  set_opt(op.headers, "x-amz-tagging", r.tagging);
  add_content(op.headers, r.content);
  add_meta(op.headers, r.metadata);
  set_opt(op.headers, "x-amz-website-redirect-location", r.website_redirect_location);
  set_opt(op.headers, "x-amz-storage-class", r.storage_class);
  add_sse(op.headers, r.sse);
  op.bound = Bound::long_running;
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  auto vid = hdr(resp->headers, "x-amz-version-id");
  return parse_doc<CopyObjectResponse>(*resp, "copy result", "CopyObjectResult",
                                       [&](pugi::xml_node root) -> S3Result<CopyObjectResponse> {
                                         CopyObjectResponse out;
                                         out.etag = child_text(root, "ETag");
                                         if (auto d = child_text(root, "LastModified"))
                                           out.last_modified = parse_iso8601(*d);
                                         out.version_id = vid;
                                         return out;
                                       });
}

S3Result<GetObjectTaggingResponse> S3Client::get_object_tagging(const std::string& bucket,
                                                                const std::string& key,
                                                                std::stop_token st) const {
  OSTREL_REQUIRE({"bucket name", &bucket}, {"key", &key})
  OSTREL_RUNNER
  Op op;
  op.bucket = bucket;
  op.key = key;
  op.object = true;
  op.query.emplace_back("tagging", "");
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  return parse_doc<GetObjectTaggingResponse>(
      *resp, "tag set", "Tagging", [](pugi::xml_node root) -> S3Result<GetObjectTaggingResponse> {
        GetObjectTaggingResponse out;
        for (auto t : root.child("TagSet").children("Tag"))
          out.tags.push_back(
              {child_text(t, "Key").value_or(""), child_text(t, "Value").value_or("")});
        return out;
      });
}

S3Result<CreateMultipartUploadResponse> S3Client::create_multipart_upload(
    const CreateMultipartUploadRequest& r, std::stop_token st) const {
  OSTREL_REQUIRE({"bucket name", &r.bucket}, {"key", &r.key})
  OSTREL_RUNNER
  Op op;
  op.method = "POST";
  op.bucket = r.bucket;
  op.key = r.key;
  op.object = true;
  op.query.emplace_back("uploads", "");
  add_content(op.headers, r.content);
  add_meta(op.headers, r.metadata);
  set_opt(op.headers, "x-amz-website-redirect-location", r.website_redirect_location);
  set_opt(op.headers, "x-amz-storage-class", r.storage_class);
  set_opt(op.headers, "x-amz-tagging", r.tagging);
  add_sse(op.headers, r.sse);
  set_opt(op.headers, "x-amz-checksum-algorithm", r.checksum_algorithm);
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  auto algo = hdr(resp->headers, "x-amz-checksum-algorithm");
  return parse_doc<CreateMultipartUploadResponse>(
      *resp, "upload", "InitiateMultipartUploadResult", [&](pugi::xml_node root) -> S3Result<CreateMultipartUploadResponse> {
        CreateMultipartUploadResponse out;
        out.upload_id = child_text(root, "UploadId");
        out.bucket = child_text(root, "Bucket");
        out.key = child_text(root, "Key");
        out.checksum_algorithm = algo;
        return out;
      });
}

S3Result<UploadPartResponse> S3Client::upload_part(const UploadPartRequest& r,
                                                   std::stop_token st) const {
  OSTREL_REQUIRE({"bucket name", &r.bucket}, {"key", &r.key}, {"upload id", &r.upload_id})
  if (r.part_number < 1)
    return std::unexpected(construction_failure("the part number must be at least 1"));
  if (!r.body) return std::unexpected(construction_failure("the part has no body"));
  OSTREL_RUNNER
  Op op;
  op.method = "PUT";
  op.bucket = r.bucket;
  op.key = r.key;
  op.object = true;
  op.query.emplace_back("partNumber", std::to_string(r.part_number));
  op.query.emplace_back("uploadId", r.upload_id);
  op.body = r.body;
  if (r.checksum_algorithm) {
    auto a = checksum_algorithm_from_name(*r.checksum_algorithm);
    if (!a) return std::unexpected(construction_failure("unsupported checksum algorithm"));
    auto sum = body_checksum(*op.body, *a);
    if (!sum) return std::unexpected(sum.error());
    op.headers.set(checksum_header_name(*a), *sum);
  }
  op.bound = Bound::body;
  op.transfer_part = true;
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  UploadPartResponse out;
  out.etag = hdr(resp->headers, "etag");
  out.checksums = read_checksums(resp->headers);
  return out;
}

S3Result<UploadPartCopyResponse> S3Client::upload_part_copy(const UploadPartCopyRequest& r,
                                                            std::stop_token st) const {
  OSTREL_REQUIRE({"bucket name", &r.bucket}, {"key", &r.key}, {"upload id", &r.upload_id},
                 {"source bucket name", &r.source_bucket}, {"source key", &r.source_key})
  if (r.part_number < 1)
    return std::unexpected(construction_failure("the part number must be at least 1"));
  OSTREL_RUNNER
  Op op;
  op.method = "PUT";
  op.bucket = r.bucket;
  op.key = r.key;
  op.object = true;
  op.error_in_200 = true;
  op.query.emplace_back("partNumber", std::to_string(r.part_number));
  op.query.emplace_back("uploadId", r.upload_id);
  op.headers.set("x-amz-copy-source",
                 copy_source_header(r.source_bucket, r.source_key, r.source_version_id));
  set_opt(op.headers, "x-amz-copy-source-range", r.copy_source_range);
  set_opt(op.headers, "x-amz-copy-source-if-match", r.copy_source_if_match);
  op.bound = Bound::long_running;
  op.transfer_part = true;
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  return parse_doc<UploadPartCopyResponse>(
      *resp, "copy part result", "CopyPartResult", [](pugi::xml_node root) -> S3Result<UploadPartCopyResponse> {
        UploadPartCopyResponse out;
        out.etag = child_text(root, "ETag");
        if (auto d = child_text(root, "LastModified")) out.last_modified = parse_iso8601(*d);
        out.checksums.crc32 = child_text(root, "ChecksumCRC32");
        out.checksums.crc32c = child_text(root, "ChecksumCRC32C");
        out.checksums.crc64nvme = child_text(root, "ChecksumCRC64NVME");
        out.checksums.sha1 = child_text(root, "ChecksumSHA1");
        out.checksums.sha256 = child_text(root, "ChecksumSHA256");
        return out;
      });
}

S3Result<CompleteMultipartUploadResponse> S3Client::complete_multipart_upload(
    const CompleteMultipartUploadRequest& r, std::stop_token st) const {
  OSTREL_REQUIRE({"bucket name", &r.bucket}, {"key", &r.key}, {"upload id", &r.upload_id})
  OSTREL_RUNNER
  std::string body = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (const auto& p : r.parts) {
    body += "<Part>";
    auto el = [&](const char* n, const std::optional<std::string>& v) {
      if (v) body += std::string("<") + n + ">" + xml_escape(*v) + "</" + n + ">";
    };
    el("ChecksumCRC32", p.checksum_crc32);
    el("ChecksumCRC32C", p.checksum_crc32c);
    el("ChecksumCRC64NVME", p.checksum_crc64nvme);
    el("ChecksumSHA1", p.checksum_sha1);
    el("ChecksumSHA256", p.checksum_sha256);
    el("ETag", p.etag);
    body += "<PartNumber>" + std::to_string(p.part_number) + "</PartNumber></Part>";
  }
  body += "</CompleteMultipartUpload>";
  Op op;
  op.method = "POST";
  op.bucket = r.bucket;
  op.key = r.key;
  op.object = true;
  op.error_in_200 = true;
  op.query.emplace_back("uploadId", r.upload_id);
  // No Content-Type: a service may take it for the object's, which the creation has set.
  op.body = memory_body(std::move(body));
  op.bound = Bound::long_running;
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  auto vid = hdr(resp->headers, "x-amz-version-id");
  return parse_doc<CompleteMultipartUploadResponse>(
      *resp, "completion result", "CompleteMultipartUploadResult",
      [&](pugi::xml_node root) -> S3Result<CompleteMultipartUploadResponse> {
        CompleteMultipartUploadResponse out;
        out.location = child_text(root, "Location");
        out.bucket = child_text(root, "Bucket");
        out.key = child_text(root, "Key");
        out.etag = child_text(root, "ETag");
        out.version_id = vid;
        out.checksums.crc32 = child_text(root, "ChecksumCRC32");
        out.checksums.crc32c = child_text(root, "ChecksumCRC32C");
        out.checksums.crc64nvme = child_text(root, "ChecksumCRC64NVME");
        out.checksums.sha1 = child_text(root, "ChecksumSHA1");
        out.checksums.sha256 = child_text(root, "ChecksumSHA256");
        out.checksums.type = child_text(root, "ChecksumType");
        return out;
      });
}

S3Result<PresignedRequest> S3Client::presign(const PresignRequest& r, std::stop_token st) const {
  OSTREL_REQUIRE({"bucket name", &r.bucket}, {"key", &r.key})
  if (r.method != "GET" && r.method != "PUT")
    return std::unexpected(construction_failure("only GET and PUT requests can be presigned"));
  auto creds = cfg_.credentials->provide(st);
  if (!creds) return std::unexpected(credentials_failure(creds.error()));
  std::string url = object_url(ep_, cfg_.force_path_style, r.bucket, r.key, "");
  Headers h;
  if (r.method == "PUT" && r.content_type && !r.content_type->empty())
    h.set("Content-Type", *r.content_type);
  SigningParams sp;
  sp.region = cfg_.region;
  sp.service = "s3";
  sp.time = r.start;
  auto signed_url = presign_url(r.method, url, h, *creds, sp, r.expires_secs);
  if (!signed_url) return std::unexpected(signed_url.error());
  return PresignedRequest{r.method, std::move(*signed_url), std::move(h)};
}

}  // namespace ostrel::s3
