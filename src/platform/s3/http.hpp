// HTTP(S) transport over libcurl, shared by the S3 client, the STS/SSO clients and the updater.
//
// Threads: `HttpClient` is thread-safe; `send`/`open` block the calling thread (run them on a
// blocking pool) and can be called from any number of threads. Slots are counted across every
// HttpClient of the process: transfer parts take at most 256 at once; other requests take at most
// 32 per endpoint (scheme, host and port), and 32 slots beyond the transfer parts' stay theirs, so
// a stuck endpoint or a full transfer load never starves the rest. Callers beyond that wait for a
// slot (the wait wakes on cancellation and ends with the request's time limit).
// Connections: each in-flight slot keeps its own libcurl connection cache across requests (slots
// are pooled and reused), and DNS answers and TLS sessions are shared process-wide through a curl
// share handle with lock callbacks.
// TLS: verification is always on. The CA file is `TransportOptions::ca_bundle`, else
// `AWS_CA_BUNDLE` when set and non-empty, else the system roots. `http://` URLs are refused (a
// construction failure) unless `allow_http` is set.
// Wire rules: URLs are sent as given (CURLOPT_PATH_AS_IS: no dot-segment removal); no
// Accept-Encoding is sent and Content-Encoding is never decoded; redirects are never followed
// (a 301/307 is an ordinary response with its headers); proxies come from the usual environment
// variables (http_proxy, https_proxy, no_proxy...). A header with an empty value is sent empty.
// Cancellation: a stop request on the token aborts the transfer at once (the slot's multi handle is
// woken) and the call answers a dispatch failure with `cancelled` set.
// Secrets: the transport never logs; failure texts never contain the URL's query, header values
// or bodies of requests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/s3/error.hpp"
#include "platform/s3/headers.hpp"

namespace ostrel::s3 {

// A request body that can be produced again from its start for every (re)send.
// `read` is called on the sending thread with buffers of at most 256 KiB; a body of at most
// 60 KiB is read whole before its request starts and sent in one write with the headers.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // Exact number of bytes the body yields (sent as Content-Length).
  virtual std::uint64_t size() const noexcept = 0;
  // Positions the body at its start again; progress already counted is taken back.
  virtual std::expected<void, std::string> rewind() = 0;
  // Fills up to buf.size() bytes; 0 only at the end. An error text aborts the request.
  virtual std::expected<std::size_t, std::string> read(std::span<char> buf) = 0;
  // The in-memory bytes, when the body is held in memory (signed with their SHA-256); else none.
  virtual std::optional<std::string_view> memory() const noexcept { return std::nullopt; }
};

// In-memory body.
std::shared_ptr<RequestBody> memory_body(std::string data);
// `length` bytes of `path` from `offset`, read in chunks of at most 256 KiB; the file is opened at
// each rewind. `progress` (optional) is increased by every byte handed to the transport and
// decreased again by the bytes counted so far when the body is rewound for a resend. Fails with a
// construction failure when the file cannot be opened or is shorter than offset + length.
S3Result<std::shared_ptr<RequestBody>> file_body(
    const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length,
    std::shared_ptr<std::atomic<std::uint64_t>> progress = {});

// The longest request header (name and value) that is sent: eight times the 8 KiB that S3
// accepts for all headers together. A longer one fails the request before it is sent.
inline constexpr std::size_t kMaxHeaderLineBytes = 64 * 1024;

struct HttpRequest {
  std::string method = "GET";         // GET, PUT, POST, DELETE, HEAD
  std::string url;                    // absolute, already percent-encoded
  Headers headers;                    // sent as given; Host is computed by the signer
  std::shared_ptr<RequestBody> body;  // none: no body (Content-Length: 0 for PUT/POST)
  // Limit for this attempt, replacing `TransportOptions::attempt_timeout` when shorter. It covers
  // the wait for a slot too.
  std::optional<std::chrono::milliseconds> timeout;
  // Streamed requests (`open`): limit for the wait for a slot and the response headers; the body
  // that follows is bounded by the stall detector only.
  std::optional<std::chrono::milliseconds> header_timeout;
  // Not subject to the stall detector (requests that a service may keep open with little traffic).
  bool no_low_speed_limit = false;
  // Buffered answers (`send`): the longest body read, when lower than
  // `TransportOptions::max_buffered_body`; a longer one, or one announced longer, fails as over
  // that limit.
  std::optional<std::size_t> max_body{};
  // A part of a transfer: not counted in its endpoint's share of the slots (the transfer settings
  // bound those).
  bool transfer_part = false;
};

class ResponseBuffers;

// A fully received response (bodies are capped at `TransportOptions::max_buffered_body`, or at the
// request's lower `max_body`).
// The body's memory belongs to the client that received it: when the response is destroyed, the
// buffer goes back to that client (zeroed) for its next answers, unless it is larger than 1 MiB.
struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;
  std::shared_ptr<ResponseBuffers> recycle;  // where `body` goes back; none: it is freed

  HttpResponse() = default;
  HttpResponse(const HttpResponse&) = default;
  HttpResponse(HttpResponse&&) noexcept = default;
  HttpResponse& operator=(const HttpResponse&) = default;
  HttpResponse& operator=(HttpResponse&&) noexcept = default;
  ~HttpResponse();
};

// A few response buffers kept for reuse by one HttpClient. Thread-safe. Buffers come back zeroed
// (an answer may have held credentials); at most `kKept` are kept and none above `kMaxKept` bytes
// of capacity, so one large answer does not pin its memory.
class ResponseBuffers {
 public:
  static constexpr std::size_t kKept = 8;
  static constexpr std::size_t kMaxKept = 1u << 20;
  // An empty buffer with at least `reserve` bytes of capacity (a kept one when there is one).
  std::string take(std::size_t reserve);
  void give(std::string buffer) noexcept;
  std::size_t kept() const;

 private:
  mutable std::mutex m_;
  std::vector<std::string> kept_;
};

struct TransportOptions {
  std::chrono::seconds connect_timeout{10};
  // Whole-attempt limit (connect + transfer); none: no limit.
  std::optional<std::chrono::milliseconds> attempt_timeout;
  // Stall detector: a transfer that moves fewer than `low_speed_bytes` per second for
  // `low_speed_time` (under 1 KiB a minute by default, sent or received) fails as a read timeout.
  // 0 disables it.
  long low_speed_bytes = 17;
  std::chrono::seconds low_speed_time{60};
  std::optional<std::string> ca_bundle;
  bool allow_http = false;
  std::size_t max_buffered_body = 64u << 20;
  std::string user_agent = "ostrel";
};

// The streamed body of a response. Not thread-safe: one consumer. Destroying it early aborts the
// transfer and releases its slot.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual int status() const noexcept = 0;
  virtual const Headers& headers() const noexcept = 0;
  // The next chunk (valid until the next call), an empty optional at the end of the body, or a
  // failure: kind stream with a short text when the body broke (connection cut, stall, fewer
  // bytes than Content-Length), dispatch with `cancelled` on a stop request.
  virtual S3Result<std::optional<std::string_view>> next(std::stop_token stop) = 0;
  // Hands the rest of the body to `sink`, straight from the transport's receive buffer (each view
  // is valid during its call only), until it ends. The failures of `next`, and a stream failure
  // "the body's reader stopped" when the sink answers false (the transfer is aborted at once).
  // Afterwards `next` answers the end.
  virtual S3Result<void> drain(std::stop_token stop, const std::function<bool(std::string_view)>& sink) = 0;
};

class HttpClient {
 public:
  explicit HttpClient(TransportOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const TransportOptions& options() const noexcept { return options_; }

  // Sends the request and reads the whole response. Any HTTP status is a success here: only
  // transport failures (construction, timeout, dispatch) are failures. A body longer than
  // max_buffered_body is a response failure.
  S3Result<HttpResponse> send(const HttpRequest& req, std::stop_token stop) const;

  // Sends the request and answers once the status line and headers have arrived; the body is
  // then pulled through the stream.
  S3Result<std::unique_ptr<BodyStream>> open(const HttpRequest& req, std::stop_token stop) const;

 private:
  TransportOptions options_;
  std::shared_ptr<ResponseBuffers> buffers_ = std::make_shared<ResponseBuffers>();
};

// Sleeps for `d` or until a stop is requested; false when it was stopped.
bool sleep_for_or_stop(std::chrono::nanoseconds d, std::stop_token stop);

}  // namespace ostrel::s3
