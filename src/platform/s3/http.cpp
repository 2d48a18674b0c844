/*
 * Runs HTTP/1.1 requests over libcurl, each one driven by the thread that asked for it. begin()
 * checks the URL and headers, leases a slot from a process-wide pool and starts a Transfer;
 * drive() then pumps curl, whose callbacks record status, headers and body in that Transfer.
 * send() buffers the whole body, while open() stops pumping once the headers are in and hands the
 * Transfer to a body stream that resumes it on demand. Errors are kept in the Transfer and turned
 * into Failure values afterwards, and its destructor gives the slot back.
 */
#include "platform/s3/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/ascii.hpp"
#include "platform/s3/url.hpp"

namespace ostrel::s3 {

namespace {

constexpr std::size_t kChunk = 64 * 1024;
// A transfer's streamed download receives in larger reads: an eighth as many receive calls and
// wake-ups per byte. Such streams are few (one per running download), so the buffers stay bounded.
constexpr std::size_t kTransferRecvChunk = 512 * 1024;
// Request bodies go out in larger reads: a quarter as many read and send calls per byte.
constexpr std::size_t kUploadChunk = 256 * 1024;
// Bodies up to this size are read before the request starts and go out in the same write as the
// request headers (libcurl joins posted data of less than 64 KiB to the headers; a body read
// through the read callback always follows in writes of its own): one segment and one wake-up of
// the server fewer for every small upload.
constexpr std::size_t kInlineBody = 60 * 1024;
constexpr std::size_t kMaxTransferParts = 256;
constexpr std::size_t kReservedForOthers = 32;
// Parts stop at 256 of the 288 slots, so parts alone cannot take the last 32 from other requests.
constexpr std::size_t kMaxInFlight = kMaxTransferParts + kReservedForOthers;
// Applies to requests that are not transfer parts; parts are held by kMaxTransferParts instead.
constexpr std::size_t kMaxPerEndpoint = 32;

// --- request bodies
// -------------------------------------------------------------------------------

class MemoryBody final : public RequestBody {
 public:
  explicit MemoryBody(std::string d) : data_(std::move(d)) {}
  std::uint64_t size() const noexcept override { return data_.size(); }
  std::expected<void, std::string> rewind() override {
    pos_ = 0;
    return {};
  }
  std::expected<std::size_t, std::string> read(std::span<char> buf) override {
    // pos_ never passes the end, so the subtraction cannot wrap; at the end it gives 0, which
    // tells the reader that the body is complete.
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::optional<std::string_view> memory() const noexcept override {
    return std::string_view(data_);
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Serves a fixed window of a file. The position is kept here and passed to pread, so the
// descriptor's own offset plays no part, and bytes read are added to a counter shared with the
// caller.
class FileRangeBody final : public RequestBody {
 public:
  FileRangeBody(std::filesystem::path p, std::uint64_t off, std::uint64_t len,
                std::shared_ptr<std::atomic<std::uint64_t>> progress)
      : path_(std::move(p)), offset_(off), length_(len), progress_(std::move(progress)) {}
  ~FileRangeBody() override { close_fd(); }
  std::uint64_t size() const noexcept override { return length_; }

  std::expected<void, std::string> open_file() {
    // rewind() reopens the file each time, so the earlier descriptor has to be closed first or it
    // would leak.
    close_fd();
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
      return std::unexpected(std::string("cannot open the file: ") + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd_, &st) != 0)
      return std::unexpected(std::string("cannot read the file: ") + std::strerror(errno));
    // An offset of 100 with a length of 50 needs a file of at least 150 bytes. A longer file is
    // accepted, as the window stays inside it.
    if (static_cast<std::uint64_t>(st.st_size) < offset_ + length_)
      return std::unexpected(std::string("the file is shorter than the requested range"));
    return {};
  }

  std::expected<void, std::string> rewind() override {
    // A resent body is read again from the start, so what it had counted is taken back first.
    // After 300 bytes and a rewind the shared counter is 300 lower, and other users' additions to
    // it survive.
    if (progress_ && counted_) progress_->fetch_sub(counted_);
    counted_ = 0;
    pos_ = 0;
    return open_file();
  }

  std::expected<std::size_t, std::string> read(std::span<char> buf) override {
    if (pos_ >= length_) return std::size_t{0};
    if (fd_ < 0) {
      auto r = open_file();
      if (!r) return std::unexpected(r.error());
    }
    // With a large enough buffer, a 600 KiB range is read as 256, 256 and 88 KiB; the last term
    // keeps the read inside the window.
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>({buf.size(), kUploadChunk, length_ - pos_}));
    ssize_t n;
    // A signal can interrupt the call before any byte is read; that is no failure, so the same
    // read is repeated.
    do {
      n = ::pread(fd_, buf.data(), want, static_cast<off_t>(offset_ + pos_));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(std::string("cannot read the file: ") + std::strerror(errno));
    // The end of the range was handled at the top, so end of file here means bytes already
    // promised by size() are missing. Returning 0 would pass for a normal end.
    if (n == 0) return std::unexpected(std::string("the file became shorter while it was read"));
    // pread may return less than asked; advancing by the real count lets the next call carry on
    // from there.
    pos_ += static_cast<std::uint64_t>(n);
    counted_ += static_cast<std::uint64_t>(n);
    if (progress_) progress_->fetch_add(static_cast<std::uint64_t>(n));
    return static_cast<std::size_t>(n);
  }

 private:
  void close_fd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::filesystem::path path_;
  std::uint64_t offset_, length_;
  std::shared_ptr<std::atomic<std::uint64_t>> progress_;
  std::uint64_t pos_ = 0, counted_ = 0;
  int fd_ = -1;
};

// --- process-wide curl state
// ----------------------------------------------------------------------

struct Global {
  // Lets all transfers share resolved names and TLS sessions, whichever slot they run on.
  // Connections are not shared this way; they stay in each slot's multi handle.
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, so a DNS lookup does not block access to TLS sessions.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Global() {
    // Must come before any other libcurl call. The static in global() makes it run once, even when
    // several threads arrive together.
    curl_global_init(CURL_GLOBAL_ALL);
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Global::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Global::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // The access mode is ignored: shared and single access both take the mutex exclusively, which is
  // stricter than libcurl asks for and lets unlock() work without knowing the mode.
  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* u) {
    static_cast<Global*>(u)->locks[static_cast<std::size_t>(d) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data d, void* u) {
    static_cast<Global*>(u)->locks[static_cast<std::size_t>(d) % CURL_LOCK_DATA_LAST].unlock();
  }
};

Global& global() {
  // Never destroyed: transfers may still run on detached threads at exit.
  static Global* g = new Global();
  return *g;
}

// One in-flight slot: a multi handle (its connection cache outlives each transfer) and an easy
// handle.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Slot() {
    multi = curl_multi_init();
    easy = curl_easy_init();
  }
  ~Slot() {
    // The easy handle goes before the multi handle, the order libcurl expects; finish() has
    // detached it by then.
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

// Admits requests under three limits (overall, parts, each endpoint) and keeps idle slots for
// reuse. Counts and slots are separate: a discarded slot still gives its count back, so each
// acquired lease needs exactly one release() with the same endpoint string.
class SlotPool {
 public:
  enum class Wait { acquired, stopped, timed_out };
  struct Lease {
    std::unique_ptr<Slot> slot;
    Wait outcome = Wait::stopped;
  };

  // `endpoint` empty: a transfer part.
  Lease acquire(std::stop_token stop, const std::string& endpoint,
                std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lk(mu_);
    // Evaluated with mu_ held. An endpoint without an entry has nothing in flight, so only the
    // overall limit can hold it back.
    auto free = [&] {
      if (in_use_ >= kMaxInFlight) return false;
      if (endpoint.empty()) return parts_ < kMaxTransferParts;
      auto it = per_endpoint_.find(endpoint);
      return it == per_endpoint_.end() || it->second < kMaxPerEndpoint;
    };
    // Both waits return the predicate's final value, so a slot that is free is granted even if a
    // stop or the deadline came at the same moment.
    bool ok = deadline ? cv_.wait_until(lk, stop, *deadline, free) : cv_.wait(lk, stop, free);
    if (!ok) return {nullptr, stop.stop_requested() ? Wait::stopped : Wait::timed_out};
    // Counted before a slot object exists, so the limits hold while a new one is built outside the
    // lock.
    ++in_use_;
    if (endpoint.empty()) ++parts_;
    else ++per_endpoint_[endpoint];
    if (!idle_.empty()) {
      // Takes the most recently returned slot, whose cached connections are the likeliest to be
      // still open. Slots are not tied to an endpoint, so the cache may hold connections to a
      // different server.
      auto s = std::move(idle_.back());
      idle_.pop_back();
      return {std::move(s), Wait::acquired};
    }
    // Creating curl handles needs no shared state of the pool, so others need not wait for it.
    lk.unlock();
    return {std::make_unique<Slot>(), Wait::acquired};
  }
  void release(std::unique_ptr<Slot> s, bool reusable, const std::string& endpoint) {
    {
      std::lock_guard lk(mu_);
      --in_use_;
      if (endpoint.empty()) {
        --parts_;
      } else if (auto it = per_endpoint_.find(endpoint); it != per_endpoint_.end() && --it->second == 0) {
        // The condition above has already lowered the share. Erasing it at zero keeps the map to
        // endpoints with requests in flight.
        per_endpoint_.erase(it);
      }
      // The cap of 64 bounds the open connections that idle slots hold on to; 288 slots may be in
      // use, but after a burst most are let go.
      if (reusable && s && idle_.size() < 64) idle_.push_back(std::move(s));
    }
    // Waiters wait for different things (a part slot, an endpoint's share).
    cv_.notify_all();
    // A slot that is not kept is destroyed here, outside the lock.
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::size_t in_use_ = 0;
  std::size_t parts_ = 0;
  std::map<std::string, std::size_t> per_endpoint_;
  std::vector<std::unique_ptr<Slot>> idle_;
};

// Never destroyed either, since a transfer that ends late still releases its slot here.
SlotPool& pool() {
  static SlotPool* p = new SlotPool();
  return *p;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to nothing counts as unset.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// Reads the three digits after the first space: in "HTTP/1.1 404 Not Found" the space is at index
// 8, so indexes 9 to 11 give 404. Leaves status untouched when it answers false, which is how
// on_header() tells ordinary header lines apart.
bool parse_status_line(std::string_view line, int& status) {
  if (line.size() < 12 || line.substr(0, 5) != "HTTP/") return false;
  auto sp = line.find(' ');
  if (sp == std::string_view::npos || sp + 4 > line.size()) return false;
  int s = 0;
  for (std::size_t i = sp + 1; i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
    s = s * 10 + (line[i] - '0');
  }
  status = s;
  return true;
}

// Returns a view into the argument, without a copy. Line ends are stripped too, so the bare CR LF
// that closes a header block becomes empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// --- one transfer
// ---------------------------------------------------------------------------------

class Transfer {
 public:
  Transfer(const TransportOptions& opt, std::unique_ptr<Slot> slot, bool streaming,
           std::string endpoint, std::shared_ptr<ResponseBuffers> buffers)
      : opt_(opt),
        slot_(std::move(slot)),
        streaming_(streaming),
        endpoint_(std::move(endpoint)),
        buffers_(std::move(buffers)) {}

  ~Transfer() { finish(); }

  // Sets up the easy handle for one request and attaches it to the slot's multi handle; drive()
  // then does the sending. On failure the Transfer is simply destroyed, which gives the slot back.
  S3Result<void> start(const HttpRequest& req) {
    CURL* e = slot_->easy;
    // Clears the options left by the slot's previous transfer. Open connections are not affected,
    // so reuse still works.
    curl_easy_reset(e);
    body_ = req.body;
    if (body_) {
      // The same request may be sent more than once, so a body that was already read has to start
      // over.
      if (auto r = body_->rewind(); !r) return std::unexpected(body_failure(r.error(), true));
    }
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_SHARE, global().share);
    // Keeps libcurl from using signals for timeouts, which does not work in a process with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Without this libcurl would collapse dot segments, and an object key such as a/../b would be
    // requested as b.
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    // A redirect comes back to the caller as an ordinary response with its 3xx status.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // Bytes are delivered as they were sent, so Content-Length matches what on_write() receives.
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, opt_.allow_http ? "http,https" : "https");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // A configured bundle wins over the environment; with neither, libcurl's default certificates
    // apply.
    if (opt_.ca_bundle && !opt_.ca_bundle->empty())
      curl_easy_setopt(e, CURLOPT_CAINFO, opt_.ca_bundle->c_str());
    else if (ca_env_)
      curl_easy_setopt(e, CURLOPT_CAINFO, ca_env_->c_str());
    // The setting is scaled from seconds to milliseconds. It is raised to at least 1 because
    // libcurl reads 0 as its own default timeout, not as no waiting.
    curl_easy_setopt(
        e, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::max<long long>(1, opt_.connect_timeout.count()) * 1000));
    body_limit_ = opt_.max_buffered_body;
    // A request can only lower the cap: with a cap of 10 MiB, asking for 1 MiB gives 1 MiB, and
    // asking for 20 MiB still gives 10.
    if (req.max_body && *req.max_body < body_limit_) body_limit_ = *req.max_body;
    limit_ = opt_.attempt_timeout;
    if (req.timeout && (!limit_ || *req.timeout < *limit_)) limit_ = req.timeout;
    // Covers the whole transfer, including the body of a stream. The floor of 1 ms matters because
    // 0 would switch the timeout off.
    if (limit_)
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(std::max<long long>(1, limit_->count())));
    // Ends a transfer that stays below the given speed for the given time. libcurl reports this as
    // a timeout too, and transport_failure() separates the two.
    if (!req.no_low_speed_limit && opt_.low_speed_bytes > 0 && opt_.low_speed_time.count() > 0) {
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, opt_.low_speed_bytes);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(opt_.low_speed_time.count()));
    }
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE,
                     static_cast<long>(streaming_ && req.transfer_part ? kTransferRecvChunk : kChunk));
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kUploadChunk));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    // libcurl may leave the buffer alone on some errors, so it has to start empty for
    // transport_failure() to read it.
    errbuf_[0] = 0;
    if (!opt_.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, opt_.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);

    const std::string& m = req.method;
    bool inline_sent = false;
    if (m == "HEAD") {
      // Without this libcurl would wait for the body whose length a HEAD response announces.
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (m == "GET" && !body_) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if ((m == "PUT" || m == "POST") && body_ && body_->size() > 0 &&
               body_->size() <= kInlineBody) {
      // A read error is reported as a dispatch failure, just as when on_read() hits it, so the
      // class of failure does not depend on the body's size.
      if (auto r = read_inline(); !r) return std::unexpected(body_failure(r.error(), false));
      // The size is given explicitly, since the body may contain zero bytes and must not be
      // measured as a C string.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(inline_.size()));
      // libcurl does not copy this data. inline_ is a member so that it stays in place until the
      // transfer is detached.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, inline_.data());
      // Setting post fields makes the method POST; this restores PUT where that was asked for.
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
      inline_sent = true;
    } else if (m == "PUT" || m == "POST" || body_) {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      // A PUT or POST without a body announces length 0. Leaving the size unknown would make
      // libcurl use chunked encoding.
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE,
                       static_cast<curl_off_t>(body_ ? body_->size() : 0));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::on_read);
      curl_easy_setopt(e, CURLOPT_READDATA, this);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::on_seek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
      // Upload mode implies PUT, so any other method has to be named.
      if (m != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    // Headers: empty values go as "Name;" so curl sends them empty; curl's own Accept and Expect
    // are suppressed.
    bool has_accept = false, has_type = false;
    for (const auto& h : req.headers) {
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      hdrs_ = curl_slist_append(hdrs_, line.c_str());
      if (ascii_iequals(h.name, "accept")) has_accept = true;
      if (ascii_iequals(h.name, "content-type")) has_type = true;
    }
    if (!has_accept) hdrs_ = curl_slist_append(hdrs_, "Accept:");
    // Posted data would otherwise get libcurl's form type.
    if (inline_sent && !has_type) hdrs_ = curl_slist_append(hdrs_, "Content-Type:");
    // For larger bodies libcurl would otherwise send "Expect: 100-continue" and hold the body back
    // while it waits for the server's reply.
    hdrs_ = curl_slist_append(hdrs_, "Expect:");
    // libcurl keeps the pointer, not a copy, so the list is freed only in finish(), after the
    // handle is detached.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs_);

    if (curl_multi_add_handle(slot_->multi, e) != CURLM_OK)
      return std::unexpected(construction_failure("the HTTP transfer could not be started"));
    added_ = true;
    start_time_ = std::chrono::steady_clock::now();
    return {};
  }

  // The whole (small) body, read from its start (start() rewound it).
  std::expected<void, std::string> read_inline() {
    const auto size = static_cast<std::size_t>(body_->size());
    inline_.resize(size);
    std::size_t got = 0;
    // A body may return fewer bytes than asked, hence the loop; the check for 0 keeps a body that
    // ends early from looping forever.
    while (got < size) {
      auto r = body_->read(std::span<char>(inline_.data() + got, size - got));
      if (!r) return std::unexpected(r.error());
      if (*r == 0) return std::unexpected(std::string("the body ended before its announced size"));
      got += *r;
    }
    return {};
  }

  // Drives the transfer until `ready()` holds or it ends. Answers false when it was stopped.
  template <class Pred>
  bool drive(std::stop_token stop, Pred ready) {
    // May run on the thread that requests the stop, so it touches only an atomic and
    // curl_multi_wakeup(), which libcurl allows from other threads. The callback's destructor
    // waits for a running call, so the slot outlives it.
    std::stop_callback cb(stop, [this] {
      stopped_.store(true);
      curl_multi_wakeup(slot_->multi);
    });
    while (!done_ && !ready()) {
      if (stopped_.load()) return false;
      int running = 0;
      curl_multi_perform(slot_->multi, &running);
      int left = 0;
      // The multi handle holds a single easy handle, so a done message can only belong to this
      // transfer.
      while (CURLMsg* msg = curl_multi_info_read(slot_->multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      if (done_ || ready()) break;
      if (stopped_.load()) return false;
      // Sleeps until there is socket activity, a wakeup or 500 ms. The cap also makes ready() run
      // again on a silent connection, which open() needs for its header deadline; that deadline
      // can thus be noticed up to about half a second late.
      curl_multi_poll(slot_->multi, nullptr, 0, 500, nullptr);
    }
    // When a stop coincides with the end or with readiness, the result already obtained wins.
    return !stopped_.load() || done_ || ready();
  }

  // Failure of the finished transfer (result_ != OK), before or after the headers.
  Failure transport_failure() {
    Failure f;
    // The body's own error text comes first, since libcurl only knows that a callback aborted the
    // transfer.
    if (!body_error_.empty()) return body_failure(body_error_, false);
    const char* what = curl_easy_strerror(result_);
    std::string detail = errbuf_;
    f.kind = FailureKind::dispatch;
    f.text = "dispatch failure";
    f.connector = ConnectorErrorKind::other;
    if (status_ > 0 && !headers_done_ && header_overflow()) {
      // A response arrived whose headers cannot be read (one too large for the transport).
      f.kind = FailureKind::response;
      f.text = "unhandled response";
      f.status = status_;
      f.headers = headers_;
      f.causes.push_back({"HTTP " + std::to_string(status_) +
                              "; the response headers are too large to be read",
                          std::nullopt});
      return f;
    }
    switch (result_) {
      case CURLE_OPERATION_TIMEDOUT: {
        curl_off_t connect_us = 0;
        // Three cases share this code. No connect time counts as a connect timeout; with a 30 s
        // limit, an end after 30 s is the attempt timeout, and an end after 12 s means the
        // low-speed limit cut a stalled transfer.
        curl_easy_getinfo(slot_->easy, CURLINFO_CONNECT_TIME_T, &connect_us);
        auto elapsed = std::chrono::steady_clock::now() - start_time_;
        if (connect_us == 0) {
          f.connector = ConnectorErrorKind::timeout;
          f.connect_timeout = true;
          detail = "connect timeout";
        } else if (limit_ && elapsed >= *limit_) {
          f.kind = FailureKind::timeout;
          f.text = "the attempt timeout elapsed";
          detail.clear();
        } else {
          f.connector = ConnectorErrorKind::timeout;
          detail = "read timeout (the transfer stalled)";
        }
        break;
      }
      case CURLE_COULDNT_CONNECT:
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_PARTIAL_FILE:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM:
      case CURLE_WRITE_ERROR:
        f.connector = ConnectorErrorKind::io;
        break;
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_WEIRD_SERVER_REPLY:
        // The scheme was checked before the transfer began: here the server answered with
        // something that is not HTTP (libcurl takes a bare text for HTTP/0.9 and refuses it).
        f.connector = ConnectorErrorKind::io;
        f.causes.push_back({"the server's answer is not HTTP", std::nullopt});
        break;
      case CURLE_URL_MALFORMAT:
        f.kind = FailureKind::construction;
        f.text = "the request could not be built";
        break;
      default:
        break;
    }
    f.causes.push_back({what, std::nullopt});
    // Adds the detailed text only when it says more than the generic one, so the same sentence is
    // not listed twice.
    if (!detail.empty() && detail != what) f.causes.push_back({sanitize(detail), std::nullopt});
    return f;
  }

  // libcurl refuses a header line beyond its limit as out of memory, and too many header bytes
  // as a receive error naming the headers.
  bool header_overflow() const {
    if (result_ == CURLE_OUT_OF_MEMORY) return true;
    if (result_ == CURLE_RECV_ERROR || static_cast<int>(result_) == 100 /* CURLE_TOO_LARGE */) {
      std::string_view e = errbuf_;
      return e.find("header") != std::string_view::npos;
    }
    return false;
  }

  // before_send separates a request that could not be prepared (construction) from one whose body
  // failed later (dispatch, with an io connector error).
  Failure body_failure(const std::string& text, bool before_send) {
    Failure f;
    if (before_send) {
      f.kind = FailureKind::construction;
      f.text = "the request body could not be read";
    } else {
      f.kind = FailureKind::dispatch;
      f.connector = ConnectorErrorKind::io;
      f.text = "dispatch failure";
      f.causes.push_back({"the request body could not be read", std::nullopt});
    }
    f.causes.push_back({text, std::nullopt});
    return f;
  }

  // Error texts from curl may carry the URL; keep only up to a '?' of any URL-like token.
  static std::string sanitize(std::string s) {
    // "host/key?sig=1 failed" becomes "host/key failed". Each pass erases at least the question
    // mark itself, so the loop ends.
    for (;;) {
      auto q = s.find('?');
      if (q == std::string::npos) break;
      auto end = s.find_first_of(" \t\"'", q);
      s.erase(q, end == std::string::npos ? std::string::npos : end - q);
    }
    return s;
  }

  // Detaches the handle first, because libcurl may use the header list until then, and gives up
  // the slot last. Each step checks its own state, so a second call does nothing.
  void finish() {
    if (added_) {
      curl_multi_remove_handle(slot_->multi, slot_->easy);
      added_ = false;
    }
    if (hdrs_) {
      curl_slist_free_all(hdrs_);
      hdrs_ = nullptr;
    }
    if (slot_) {
      // A slot whose transfer ended cleanly keeps its connection cache; an aborted one is rebuilt.
      bool clean = done_ && result_ == CURLE_OK;
      // An idle handle keeps no tie to the shared state; start() attaches it again.
      curl_easy_setopt(slot_->easy, CURLOPT_SHARE, nullptr);
      pool().release(std::move(slot_), clean, endpoint_);
    }
  }

  // Called for each header line, the status line included. A new status line drops what was
  // collected, so after an interim 100 and a final 200 only the headers of the 200 remain.
  // Returning anything but the full size would abort the transfer.
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    int st = 0;
    if (parse_status_line(line, st)) {
      t->status_ = st;
      t->headers_ = Headers{};
      return size * n;
    }
    auto tl = trim(line);
    if (tl.empty()) {
      // An interim 1xx block ends with an empty line as well, and open() must not take that for
      // the real headers.
      if (t->status_ >= 200) t->headers_done_ = true;
      return size * n;
    }
    // Splits at the first colon only, so "x-time: 10:20" keeps "10:20" as its value.
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
      t->headers_.add(std::string(trim(line.substr(0, colon))),
                      std::string(trim(line.substr(colon + 1))));
    return size * n;
  }

  // Receives body bytes in one of three ways: straight to the sink during drain(), one held chunk
  // for next(), or appended to buffered_ for send().
  static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::size_t len = size * n;
    t->headers_done_ = true;
    if (t->sink_) {
      if ((*t->sink_)(std::string_view(data, len))) return len;
      t->sink_refused_ = true;
      return 0;  // a short count: the transfer ends with a write error
    }
    if (t->streaming_) {
      // Holds one chunk at most. On a pause libcurl keeps the refused data and delivers it again
      // after resuming, so a slow reader slows the connection down and nothing is lost.
      if (!t->pending_.empty()) {
        t->paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      t->pending_.assign(data, len);
      return len;
    }
    if (!t->buffer_taken_) {
      // A body announced longer than the limit is refused before any of it is kept.
      if (t->announced_length().value_or(0) > t->body_limit_) {
        t->too_large_ = true;
        return 0;
      }
      t->take_buffer();
    }
    // Catches bodies with no usable announced length: with a limit of 1000 and 900 bytes held, a
    // chunk of 200 is refused whole.
    if (t->buffered_.size() + len > t->body_limit_) {
      t->too_large_ = true;
      return 0;
    }
    t->buffered_.append(data, len);
    return len;
  }

  // The body buffer, from the client's kept ones, sized for the announced length when there is
  // one (bounded by the buffering cap), so the body is not grown and copied while it arrives.
  void take_buffer() {
    buffer_taken_ = true;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(announced_length().value_or(0), body_limit_));
    if (buffers_) buffered_ = buffers_->take(want);
    else buffered_.reserve(want);
  }

  // The whole value must be a number that fits 64 bits. Something like "12a" counts as not
  // announced, and then only the running check in on_write() applies.
  std::optional<std::uint64_t> announced_length() const {
    auto cl = headers_.get("content-length");
    if (!cl) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
    if (ec != std::errc() || p != cl->data() + cl->size()) return std::nullopt;
    return v;
  }

  static std::size_t on_read(char* buf, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    if (!t->body_) return 0;
    std::size_t want = std::min(size * n, kUploadChunk);
    auto r = t->body_->read(std::span<char>(buf, want));
    if (!r) {
      // Kept for transport_failure(), because the abort code cannot carry a text.
      t->body_error_ = r.error();
      return CURL_READFUNC_ABORT;
    }
    return *r;
  }

  // libcurl asks for this when it must send the body again, for instance after a reused connection
  // turned out to be closed. Only a return to the start is supported, and rewind() also corrects
  // the progress counter.
  static int on_seek(void* self, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(self);
    if (!t->body_ || offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    auto r = t->body_->rewind();
    if (!r) return CURL_SEEKFUNC_FAIL;
    return CURL_SEEKFUNC_OK;
  }

  // Used only in start(). Later steps rely on limit_ and body_limit_, copied from it, so a stream
  // does not need the client's options to stay alive.
  const TransportOptions& opt_;
  std::unique_ptr<Slot> slot_;
  bool streaming_;
  std::string endpoint_;  // empty for a transfer part
  std::shared_ptr<ResponseBuffers> buffers_;  // the client's kept bodies (buffered answers only)
  bool buffer_taken_ = false;
  std::shared_ptr<RequestBody> body_;
  curl_slist* hdrs_ = nullptr;
  bool added_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  // Never cleared: after a stop, further drive() calls on an unfinished transfer end before doing
  // any work.
  std::atomic<bool> stopped_{false};
  int status_ = 0;
  Headers headers_;
  bool headers_done_ = false;
  std::string pending_;
  // True while libcurl holds back a chunk that found pending_ occupied.
  bool paused_ = false;
  // While a stream is drained: where each chunk goes from the receive buffer, and whether it
  // refused one.
  const std::function<bool(std::string_view)>* sink_ = nullptr;
  bool sink_refused_ = false;
  std::string buffered_;
  std::size_t body_limit_ = 0;  // the longest buffered body: the transport's cap or the request's
  bool too_large_ = false;
  std::string body_error_;
  std::string inline_;  // a small body sent with the headers
  char errbuf_[CURL_ERROR_SIZE] = {0};
  std::chrono::steady_clock::time_point start_time_;
  std::optional<std::chrono::milliseconds> limit_;
  std::optional<std::string> ca_env_ = env("AWS_CA_BUNDLE");
};

// Reads a streamed response on demand: curl works only while a caller is inside next() or drain().
// Owns the Transfer, so dropping the stream midway aborts the request and its slot is not reused.
// The first failure is stored and returned again by later calls.
class CurlBodyStream final : public BodyStream {
 public:
  explicit CurlBodyStream(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  int status() const noexcept override { return t_->status_; }
  const Headers& headers() const noexcept override { return t_->headers_; }

  // The returned view points into current_ and holds until the next call of next() or drain().
  S3Result<std::optional<std::string_view>> next(std::stop_token stop) override {
    if (failed_) return std::unexpected(*failed_);
    // pending_ holds data not yet handed out (possibly delivered while the headers were read).
    current_.clear();
    if (t_->paused_) {
      // Cleared before resuming, because the call may run on_write() at once, which can pause
      // again and set the flag anew.
      t_->paused_ = false;
      curl_easy_pause(t_->slot_->easy, CURLPAUSE_CONT);
    }
    if (t_->pending_.empty() && !t_->done_) {
      if (!t_->drive(stop, [&] { return !t_->pending_.empty(); }) && t_->pending_.empty())
        return fail(cancelled_failure());
    }
    // Received data is handed out even if the transfer has failed meanwhile; the error follows on
    // a later call.
    if (!t_->pending_.empty()) {
      // Swapping avoids a copy and leaves pending_ empty but with storage for the next chunk.
      current_.swap(t_->pending_);
      return std::optional<std::string_view>(std::string_view(current_));
    }
    // Done.
    if (t_->result_ != CURLE_OK) return fail(broken());
    // An empty optional marks the regular end of the body.
    return std::optional<std::string_view>{};
  }

  S3Result<void> drain(std::stop_token stop, const std::function<bool(std::string_view)>& sink) override {
    if (failed_) return std::unexpected(*failed_);
    current_.clear();
    // The held chunk precedes anything libcurl still has, so it must reach the sink first to keep
    // the bytes in order.
    if (!t_->pending_.empty()) {
      std::string first;
      first.swap(t_->pending_);
      if (!sink(first)) return fail(reader_stopped());
    }
    // Set before the transfer resumes: resuming may deliver the held chunk at once.
    t_->sink_ = &sink;
    if (t_->paused_) {
      t_->paused_ = false;
      curl_easy_pause(t_->slot_->easy, CURLPAUSE_CONT);
    }
    // The condition never holds, so this runs until the transfer ends or is stopped, with
    // on_write() feeding the sink directly.
    const bool went_on = t_->done_ || t_->drive(stop, [] { return false; });
    // Points to the caller's function, so it is cleared before any return.
    t_->sink_ = nullptr;
    // Tested before result_, since a refusal also shows up there, as a write error.
    if (t_->sink_refused_) return fail(reader_stopped());
    if (!went_on && !t_->done_) return fail(cancelled_failure());
    if (t_->result_ != CURLE_OK) return fail(broken());
    return {};
  }

 private:
  // The body broke after the headers (connection cut, stall, short body).
  Failure broken() {
    // Reuses the classification but reports a stream failure, with the first cause as its text and
    // the status and headers that had already arrived.
    Failure tf = t_->transport_failure();
    Failure f;
    f.kind = FailureKind::stream;
    f.text = tf.causes.empty() ? tf.text : tf.causes.front().text;
    if (tf.connect_timeout || tf.connector == ConnectorErrorKind::timeout)
      f.connector = ConnectorErrorKind::timeout;
    f.status = t_->status_;
    f.headers = t_->headers_;
    return f;
  }
  static Failure reader_stopped() {
    Failure f;
    f.kind = FailureKind::stream;
    f.text = "the body's reader stopped";
    return f;
  }
  std::unexpected<Failure> fail(Failure f) {
    failed_ = f;
    return std::unexpected(std::move(f));
  }
  std::unique_ptr<Transfer> t_;
  std::string current_;
  std::optional<Failure> failed_;
};

// The common first half of send() and open(). The checks run before the slot is requested, so an
// invalid request never waits or takes up a place.
S3Result<std::unique_ptr<Transfer>> begin(const TransportOptions& opt, const HttpRequest& req,
                                          std::stop_token stop, bool streaming,
                                          std::shared_ptr<ResponseBuffers> buffers) {
  auto u = split_url(req.url);
  if (!u || u->host.empty())
    return std::unexpected(construction_failure("the request URL is not valid"));
  if (u->scheme != "https" && !(u->scheme == "http" && opt.allow_http))
    return std::unexpected(construction_failure(
        u->scheme == "http" ? "plain HTTP endpoints are not allowed" : "unsupported URL scheme"));
  for (const auto& h : req.headers) {
    // The failure gives the header's name, cut to 64 bytes, and its size, but not its value.
    if (h.name.size() + h.value.size() > kMaxHeaderLineBytes)
      return std::unexpected(construction_failure(
          "a request header is too long to be sent",
          {{fmt::format("the {} header has {} bytes", h.name.substr(0, 64), h.name.size() + h.value.size()),
            std::nullopt}}));
  }
  if (stop.stop_requested()) return std::unexpected(cancelled_failure());
  // Stays empty for a transfer part, which tells the pool to count it against the parts limit.
  // Otherwise lower-casing makes different spellings of one host use the same share.
  std::string endpoint;
  if (!req.transfer_part) {
    endpoint = ascii_lowered(u->scheme) + "://" + ascii_lowered(u->host);
    if (u->port) endpoint += ":" + std::to_string(*u->port);
  }
  const auto started = std::chrono::steady_clock::now();
  // A stream waits for a slot no longer than its header timeout, a buffered request no longer than
  // the shorter of its own and the general limit. With no limit set, only a stop ends the wait.
  std::optional<std::chrono::milliseconds> wait_limit = streaming ? req.header_timeout : req.timeout;
  if (!streaming && opt.attempt_timeout && (!wait_limit || *opt.attempt_timeout < *wait_limit))
    wait_limit = opt.attempt_timeout;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (wait_limit) deadline = started + *wait_limit;
  auto lease = pool().acquire(stop, endpoint, deadline);
  if (lease.outcome == SlotPool::Wait::stopped) return std::unexpected(cancelled_failure());
  if (lease.outcome == SlotPool::Wait::timed_out) {
    Failure f;
    f.kind = FailureKind::timeout;
    f.text = "the attempt timeout elapsed";
    f.causes.push_back({"no connection slot became free for the endpoint", std::nullopt});
    return std::unexpected(f);
  }
  // From here the Transfer owns the slot, so an early return gives it back through the destructor.
  auto t = std::make_unique<Transfer>(opt, std::move(lease.slot), streaming, std::move(endpoint),
                                      streaming ? nullptr : std::move(buffers));
  HttpRequest timed = req;
  if (req.timeout) {
    // The slot wait counted against the attempt's limit.
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    // With a timeout of 5000 ms and 1200 ms spent waiting, 3800 ms remain. The floor keeps a
    // used-up limit from becoming zero or negative.
    timed.timeout = std::max(std::chrono::milliseconds(1), *req.timeout - waited);
  }
  if (auto r = t->start(timed); !r) return std::unexpected(r.error());
  return t;
}

}  // namespace

std::shared_ptr<RequestBody> memory_body(std::string data) {
  return std::make_shared<MemoryBody>(std::move(data));
}

S3Result<std::shared_ptr<RequestBody>> file_body(
    const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length,
    std::shared_ptr<std::atomic<std::uint64_t>> progress) {
  auto b = std::make_shared<FileRangeBody>(path, offset, length, std::move(progress));
  // Opened here so that a missing or too short file is reported before any request is made;
  // start() opens it again through rewind().
  if (auto r = b->open_file(); !r)
    return std::unexpected(
        construction_failure("the request body could not be read", {{r.error(), std::nullopt}}));
  return std::shared_ptr<RequestBody>(std::move(b));
}

HttpResponse::~HttpResponse() {
  // Hands the body's storage back for later answers, so views into the body end with the response.
  if (recycle) recycle->give(std::move(body));
}

std::string ResponseBuffers::take(std::size_t reserve) {
  std::string out;
  {
    std::lock_guard lock(m_);
    if (!kept_.empty()) {
      out = std::move(kept_.back());
      kept_.pop_back();
    }
  }
  // Kept strings are empty but have capacity, so this often allocates nothing. It runs after the
  // lock is released, since growing may be slow.
  out.reserve(reserve);
  return out;
}

void ResponseBuffers::give(std::string buffer) noexcept {
  // Oversized buffers would tie up memory for as long as they are kept, and small ones save too
  // little to be worth a place.
  if (buffer.capacity() > kMaxKept || buffer.capacity() < 4096) return;
  // Zeroed over its whole capacity: earlier, longer answers may have left bytes beyond size().
  buffer.resize(buffer.capacity());
  std::memset(buffer.data(), 0, buffer.size());
  buffer.clear();
  // Locked only after the zeroing, which can take a while for a large buffer. If the store is
  // full, the buffer is freed with the parameter.
  std::lock_guard lock(m_);
  if (kept_.size() < kKept) kept_.push_back(std::move(buffer));
}

std::size_t ResponseBuffers::kept() const {
  std::lock_guard lock(m_);
  return kept_.size();
}

// Makes libcurl's global setup happen before this client can start a transfer.
HttpClient::HttpClient(TransportOptions options) : options_(std::move(options)) { (void)global(); }
HttpClient::~HttpClient() = default;

S3Result<HttpResponse> HttpClient::send(const HttpRequest& req, std::stop_token stop) const {
  auto t = begin(options_, req, stop, false, buffers_);
  if (!t) return std::unexpected(t.error());
  Transfer& tr = **t;
  // The condition never holds, so this waits for the complete answer. A stop that arrives after
  // the end does not discard it.
  if (!tr.drive(stop, [] { return false; }) && !tr.done_)
    return std::unexpected(cancelled_failure());
  // Tested before result_, because on_write() refuses the body with a short count that libcurl
  // reports as a mere write error.
  if (tr.too_large_) {
    Failure f;
    f.kind = FailureKind::response;
    f.text = "the response body is too large";
    f.status = tr.status_;
    f.headers = tr.headers_;
    f.body_over_limit = tr.body_limit_;
    return std::unexpected(f);
  }
  if (tr.result_ != CURLE_OK) return std::unexpected(tr.transport_failure());
  // Any status counts as success here; a 404 is returned as a response for the caller to judge.
  HttpResponse resp;
  resp.status = tr.status_;
  resp.headers = std::move(tr.headers_);
  resp.body = std::move(tr.buffered_);
  resp.recycle = buffers_;
  return resp;
}

S3Result<std::unique_ptr<BodyStream>> HttpClient::open(const HttpRequest& req,
                                                       std::stop_token stop) const {
  // Taken before begin(), so the wait for a slot counts against the header timeout.
  const auto started = std::chrono::steady_clock::now();
  auto t = begin(options_, req, stop, true, nullptr);
  if (!t) return std::unexpected(t.error());
  Transfer& tr = **t;
  bool late = false;
  auto headers_or_late = [&] {
    if (tr.headers_done_) return true;
    if (req.header_timeout && std::chrono::steady_clock::now() - started >= *req.header_timeout)
      late = true;
    return late;
  };
  if (!tr.drive(stop, headers_or_late) && !tr.done_ && !tr.headers_done_)
    return std::unexpected(cancelled_failure());
  // Headers that arrived in the same round as the deadline still win.
  if (late && !tr.headers_done_) {
    Failure f;
    f.kind = FailureKind::timeout;
    f.text = "the attempt timeout elapsed";
    f.causes.push_back({"no response headers arrived in time", std::nullopt});
    return std::unexpected(f);
  }
  // Applies only while no headers have arrived. A transfer that broke after them is still handed
  // over: the stream delivers what it holds and then reports the break.
  if (!tr.headers_done_ && tr.done_ && tr.result_ != CURLE_OK)
    return std::unexpected(tr.transport_failure());
  return std::unique_ptr<BodyStream>(std::make_unique<CurlBodyStream>(std::move(*t)));
}

bool sleep_for_or_stop(std::chrono::nanoseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  // The condition never holds, so spurious wakeups do not shorten the sleep; only the elapsed time
  // or a stop ends it. A false answer means it was stopped.
  cv.wait_for(lk, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace ostrel::s3
