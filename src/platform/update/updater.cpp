/*
 * Checks a manifest for a newer release, downloads its package and renames it over the program.
 * Updater::build validates the settings, check turns the manifest into a Release, and
 * download_and_install works from that Release alone. Both requests go through https_get, whose
 * libcurl callbacks share one Fetch on its stack: they record status, length, last activity and
 * the reason for stopping, which https_get reads after the transfer. Installation keeps a fixed
 * order: receive into a temporary file, verify the signature and the signed version, then replace
 * the program.
 */
#include "platform/update/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/base/ascii.hpp"

namespace ostrel::update {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool is_https(std::string_view url) { return url.size() > 8 && ascii_iequals(url.substr(0, 8), "https://"); }

// Transport and install texts never carry the word reserved for signature failures (TLS
// libraries speak of certificate signatures, which are not the release's).
std::string neutral(std::string text) {
  // The search runs on a lower-cased copy, and each replacement is made in both strings: nine
  // letters become seven, so a position found in one stays true for the other.
  std::string l = ascii_lowered(text);
  for (std::size_t p = l.find("signature"); p != std::string::npos; p = l.find("signature", p + 1)) {
    text.replace(p, 9, "signing");
    l.replace(p, 9, "signing");
  }
  return text;
}

std::string errno_text(int e) { return std::strerror(e); }

// ---- Semantic versions ----

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  // Empty for a plain release, which compare ranks above a pre-release of the same three numbers.
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool ident_ok(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Refuses leading zeros ("0" passes, "01" does not) and values beyond 64 bits, which from_chars
// reports as an error.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Keeps empty pieces, so that the callers' checks can refuse them: "1..2" gives "1", "" and "2",
// and empty text gives one empty piece. The views point into the caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    std::size_t p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return out;
}

std::optional<Version> parse_version(std::string_view s) {
  // Build metadata is checked and then dropped, so it has no part in precedence. It is cut before
  // the search for a dash because it may hold one itself: "1.2.3+a-b" has no pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    for (auto id : split(s.substr(plus + 1), '.'))
      if (!ident_ok(id)) return std::nullopt;
    s = s.substr(0, plus);
  }
  Version v;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    for (auto id : split(s.substr(dash + 1), '.')) {
      // A digits-only identifier must also pass number(), so "rc.01" is refused and compare can
      // later dereference the number.
      if (!ident_ok(id) || (all_digits(id) && !number(id))) return std::nullopt;
      v.pre.emplace_back(id);
    }
    s = s.substr(0, dash);
  }
  auto core = split(s, '.');
  if (core.size() != 3) return std::nullopt;
  auto a = number(core[0]), b = number(core[1]), c = number(core[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

int compare(const Version& a, const Version& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int r = cmp(a.major, b.major)) return r;
  if (int r = cmp(a.minor, b.minor)) return r;
  if (int r = cmp(a.patch, b.patch)) return r;
  // The arguments are booleans: for 1.0.0 against 1.0.0-rc, cmp(true, false) gives 1, so the
  // release ranks higher; two plain releases give 0.
  if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    // Numeric identifiers compare by value, so "rc.9" is below "rc.10", which text order would
    // reverse.
    if (xn && yn) {
      if (int r = cmp(*number(x), *number(y))) return r;
    } else if (xn != yn) {
      // A numeric identifier ranks below one that holds a letter or a dash.
      return xn ? -1 : 1;
    } else if (int r = x.compare(y)) {
      return r < 0 ? -1 : 1;
    }
  }
  // When the shared identifiers are equal the longer list wins: 1.0.0-rc is below 1.0.0-rc.1.
  return cmp(a.pre.size(), b.pre.size());
}

// ---- HTTPS ----

struct Fetch {
  // Taken from the status line while the transfer runs, because on_body needs it; https_get
  // replaces it with curl's final value.
  long status = 0;
  std::optional<std::uint64_t> content_length;
  std::vector<std::uint8_t> body;
  const ChunkFn* on_chunk = nullptr;
  // Starts at construction, so the wait for the connection counts towards the stall limit as well.
  Clock::time_point last_byte = Clock::now();
  std::chrono::milliseconds stall{0};
  bool stalled = false;
  std::uint64_t max_body = 0;  // 0: no cap
  bool too_large = false;
  int out_fd = -1;            // the body goes into this file instead of `body`
  // Never passes max_body when there is a cap, which keeps the subtraction in on_body from
  // wrapping.
  std::uint64_t received = 0;  // bytes of the successful body
  int write_errno = 0;
};

// Trims the blanks and the line end that curl leaves on a header line. Anything but digits after
// that, or a value beyond 64 bits, gives nullopt. on_header also reads the status code with it.
std::optional<std::uint64_t> parse_length(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
  if (!all_digits(v)) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* f = static_cast<Fetch*>(user);
  const size_t n = size * count;
  f->last_byte = Clock::now();
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim answer): its own status and length.
    f->content_length.reset();
    auto parts = split(line, ' ');
    // For "HTTP/1.1 200 OK" the second piece is "200". An unreadable code becomes 0, which makes
    // on_body drop the body.
    if (parts.size() >= 2) f->status = static_cast<long>(parse_length(parts[1]).value_or(0));
  } else if (auto colon = line.find(':'); colon != std::string_view::npos &&
                                           ascii_iequals(line.substr(0, colon), "content-length")) {
    f->content_length = parse_length(line.substr(colon + 1));
  }
  return n;
}

// A return value other than n makes curl stop the transfer with a write error, so each early end
// first records its reason in the Fetch for https_get to report.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* f = static_cast<Fetch*>(user);
  const size_t n = size * count;
  f->last_byte = Clock::now();
  if (f->status < 200 || f->status > 299) return n;  // an error answer's body is not the package
  // Stops on the declared length before a byte is stored, and on the received bytes when that
  // length is absent or too low. With a cap of 100 and 90 received, a chunk of 11 is refused and
  // one of 10 accepted.
  if (f->max_body > 0 && (n > f->max_body - f->received || f->content_length.value_or(0) > f->max_body)) {
    f->too_large = true;
    return 0;  // ends the transfer
  }
  if (f->out_fd >= 0) {
    for (std::size_t done = 0; done < n;) {
      // write may take only part of the chunk, so the loop goes on from `done`; an interrupted
      // call is tried again.
      const ssize_t w = ::write(f->out_fd, data + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        f->write_errno = w < 0 ? errno : EIO;
        return 0;
      }
      done += static_cast<std::size_t>(w);
    }
  } else {
    f->body.insert(f->body.end(), reinterpret_cast<std::uint8_t*>(data), reinterpret_cast<std::uint8_t*>(data) + n);
  }
  f->received += n;
  // Reported after the bytes are stored. The pointer may be null and the function behind it may be
  // empty, hence both tests.
  if (f->on_chunk && *f->on_chunk && n > 0) (*f->on_chunk)(n, f->content_length);
  return n;
}

// Curl calls this regularly even while no data flows, which is how a silent connection gets
// noticed; a nonzero answer aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* f = static_cast<Fetch*>(user);
  if (f->stall.count() > 0 && Clock::now() - f->last_byte > f->stall) {
    f->stalled = true;
    return 1;
  }
  return 0;
}

// curl_global_init has to run once before the first handle is made; the flag settles that for
// calls from several threads.
std::once_flag g_curl_once;

// What one GET needs besides its address.
struct GetOptions {
  std::chrono::milliseconds timeout{0};  // the whole request; 0: none
  std::chrono::milliseconds stall{0};    // the longest wait for any byte; 0: none
  std::uint64_t max_body = 0;            // the longest successful body; 0: no cap
  std::string_view body_name = "the answer";  // names the body in the failure of the cap
  const std::filesystem::path* ca_file = nullptr;  // empty or null: the system roots
  int out_fd = -1;                       // the successful body is written here, not kept
};

// GET over https only (redirects too). Answers the final status and body, or a failure text.
std::expected<Fetch, std::string> https_get(const std::string& url, const GetOptions& get, const ChunkFn* on_chunk,
                                            const char* accept) {
  const auto timeout = get.timeout;
  const auto stall = get.stall;
  if (!is_https(url)) return std::unexpected("the address is not an https address");
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_ALL); });
  CURL* e = curl_easy_init();
  if (!e) return std::unexpected("the HTTP client could not be created");
  // Curl keeps raw pointers to f, errbuf and the header list, so they must outlive the handle,
  // which is cleaned up before any of the returns below.
  Fetch f;
  f.on_chunk = on_chunk;
  f.stall = stall;
  f.max_body = get.max_body;
  f.out_fd = get.out_fd;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  if (accept) headers = curl_slist_append(headers, (std::string("Accept: ") + accept).c_str());
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // Both options are needed: the first limits the address itself, the second the targets of
  // redirects, so a redirect to plain http fails the request.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (get.ca_file && !get.ca_file->empty()) curl_easy_setopt(e, CURLOPT_CAINFO, get.ca_file->c_str());
  // Keeps curl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "ostrel-updater");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &f);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &f);
  // Curl calls the progress function only when this option is off; without this line the stall
  // limit would have no effect.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &f);
  // The package download leaves the timeout at 0 and relies on the stall limit alone.
  if (timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  CURLcode rc = curl_easy_perform(e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(e);
  curl_slist_free_all(headers);
  // The callbacks' own reasons are tested before rc, because curl reports these stops merely as a
  // write error or an aborted callback.
  if (f.too_large) {
    return std::unexpected(std::string(get.body_name) + " is larger than " + std::to_string(get.max_body) +
                           " bytes");
  }
  if (f.write_errno != 0) return std::unexpected("cannot write the new program file: " + errno_text(f.write_errno));
  if (f.stalled) {
    return std::unexpected("the download stalled: no data arrived for " +
                           std::to_string(stall.count() / 1000) + " seconds");
  }
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return std::unexpected(neutral("the request failed: " + text));
  }
  f.status = status;
  return f;
}

// Absent and null both give nullopt without an error; a value of another type gives nullopt and
// fills *error. Success leaves *error alone, so a caller may make several calls and test it once.
std::optional<std::string> opt_text(const nlohmann::json& j, const char* key, std::string* error) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    *error = std::string("the release manifest's `") + key + "` is not text";
    return std::nullopt;
  }
  return it->get<std::string>();
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_version(a), y = parse_version(b);
  if (!x || !y) return std::nullopt;
  return compare(*x, *y);
}

// Reads the first 19 characters by position, then an optional fraction, then the offset, and
// refuses anything left over. For example "2024-03-01t09:05:00.250-05:30" becomes "2024-03-01
// 9:05:00.25 -05:30:00".
std::optional<std::string> release_date_text(std::string_view s) {
  // YYYY-MM-DD(T|t| )HH:MM:SS(.fraction)?(Z|z|(+|-)HH:MM)
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto at = [&](std::size_t i, std::string_view chars) { return i < s.size() && chars.find(s[i]) != std::string_view::npos; };
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2), minute = digits(14, 2),
       second = digits(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || !at(4, "-") || !at(7, "-") || !at(10, "Tt ") ||
      !at(13, ":") || !at(16, ":")) {
    return std::nullopt;
  }
  // February allows 29 here; the leap test then refuses it in common years, so 2000-02-29 passes
  // and 1900-02-29 does not.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  // The month is tested before it indexes kDays. Second 60 is let through for leap seconds.
  if (*month < 1 || *month > 12 || *day < 1 || *day > kDays[*month - 1] || (*month == 2 && *day == 29 && !leap) ||
      *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::size_t i = 19;
  std::string fraction;
  if (at(i, ".")) {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') fraction.push_back(s[i++]);
    if (fraction.empty()) return std::nullopt;
  }
  // Pads or cuts to nine digits, then strips trailing zeros down to one digit at least: no
  // fraction gives "0", "120" gives "12", and digits past the ninth are dropped without rounding.
  fraction.resize(9, '0');
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  char sign = '+';
  int off_h = 0, off_m = 0;
  if (at(i, "Zz")) {
    ++i;
  } else if (at(i, "+-")) {
    sign = s[i];
    auto h = digits(i + 1, 2), m = digits(i + 4, 2);
    if (!h || !m || !at(i + 3, ":") || *h > 23 || *m > 59) return std::nullopt;
    off_h = *h;
    off_m = *m;
    // An offset of -00:00 is shown as +00:00:00.
    if (off_h == 0 && off_m == 0) sign = '+';
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %d:%02d:%02d.%s %c%02d:%02d:00", *year, *month, *day, *hour, *minute,
                *second, fraction.c_str(), sign, off_h, off_m);
  return std::string(buf);
}

fs::path running_program_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  std::string s = p.string();
  // Linux adds this suffix to the link once the running file has been replaced, as an installed
  // update does. Without the cut, a later update would aim at a path that does not exist.
  constexpr std::string_view kDeleted = " (deleted)";
  if (s.ends_with(kDeleted)) s.resize(s.size() - kDeleted.size());
  return fs::path(s);
}

std::expected<Updater, std::string> Updater::build(const Settings& settings, Options options) {
  // Only the first endpoint is used; further entries are ignored.
  if (settings.endpoints.empty()) return std::unexpected("no update endpoint is configured");
  if (!is_https(settings.endpoints.front())) return std::unexpected("the update endpoint is not an https address");
  auto key = parse_public_key(settings.pubkey);
  if (!key) return std::unexpected("the update public key cannot be read: " + key.error());
  // With the running version checked here, a failed comparison in check() can only come from the
  // manifest's version.
  if (!parse_version(options.current_version)) {
    return std::unexpected("the running version is not a semantic version: " + options.current_version);
  }
  if (options.install_path.empty()) options.install_path = running_program_path();
  if (options.install_path.empty()) return std::unexpected("the program's own path cannot be found");
  Updater u;
  u.endpoint_ = settings.endpoints.front();
  u.key_ = *key;
  u.require_signed_version_ = settings.require_signed_version;
  u.options_ = std::move(options);
  return u;
}

std::expected<std::optional<Release>, std::string> Updater::check() const {
  GetOptions get{.timeout = options_.timeout,
                   .max_body = kMaxManifestBytes,
                   .body_name = "the release manifest",
                   .ca_file = &options_.ca_file};
  auto got = https_get(endpoint_, get, nullptr, "application/json");
  if (!got) return std::unexpected(got.error());
  // Tested before the range check, since 204 lies inside that range and brings no body to parse.
  if (got->status == 204) return std::optional<Release>{};
  if (got->status < 200 || got->status > 299) {
    return std::unexpected("the release endpoint answered with HTTP status " + std::to_string(got->status));
  }
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value.
  nlohmann::json j = nlohmann::json::parse(got->body.begin(), got->body.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected("the release manifest is not a JSON object");
  auto v = j.find("version");
  if (v == j.end() || !v->is_string()) return std::unexpected("the release manifest has no `version`");
  std::string version = v->get<std::string>();
  auto cmp = compare_versions(version, options_.current_version);
  if (!cmp) return std::unexpected("the release manifest's version is not a semantic version: " + version);
  // An equal version counts as no release, and an older one never leads to a downgrade. Since
  // build metadata is dropped, 1.2.3+b2 is not newer than 1.2.3.
  if (*cmp <= 0) return std::optional<Release>{};

  Release r;
  r.version = version;
  r.current_version = options_.current_version;
  std::string error;
  r.notes = opt_text(j, "notes", &error);
  r.pub_date = opt_text(j, "pub_date", &error);
  if (!error.empty()) return std::unexpected(error);
  if (r.pub_date && !release_date_text(*r.pub_date)) {
    return std::unexpected("the release manifest's `pub_date` is not an RFC 3339 date");
  }
  // Points to the object that holds `url` and `signature`: the manifest itself or the target's
  // entry. Once `platforms` is present and not null, the top-level pair is no fallback.
  const nlohmann::json* entry = &j;
  if (auto p = j.find("platforms"); p != j.end() && !p->is_null()) {
    if (!p->is_object()) return std::unexpected("the release manifest's `platforms` is not an object");
    auto t = p->find(options_.target);
    if (t == p->end() || !t->is_object()) return std::unexpected("the release has no package for " + options_.target);
    entry = &*t;
  }
  auto url = entry->find("url");
  auto sig = entry->find("signature");
  if (url == entry->end() || !url->is_string() || sig == entry->end() || !sig->is_string()) {
    return std::unexpected("the release manifest names no package for " + options_.target);
  }
  r.url = url->get<std::string>();
  if (!is_https(r.url)) return std::unexpected("the package address is not an https address");
  r.signature = sig->get<std::string>();
  r.key = key_;
  r.require_signed_version = require_signed_version_;
  r.stall_timeout = options_.stall_timeout;
  // Zero keeps the default already in Release; handed on to https_get it would mean no cap at all.
  if (options_.max_package_bytes > 0) r.max_package_bytes = options_.max_package_bytes;
  r.install_path = options_.install_path;
  r.ca_file = options_.ca_file;
  return std::optional<Release>(std::move(r));
}

namespace {

// The temporary file of a package beside the program: owner-only while it is written and
// checked; removed unless it took the program's place.
class PackageFile {
 public:
  // The file sits in the target's own folder because rename cannot cross file systems. mkostemp
  // writes the name it chose over the six X's in path_.
  explicit PackageFile(const fs::path& target)
      : path_((target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string()) {
    fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
    if (fd_ < 0) error_ = errno;
  }
  ~PackageFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!placed_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  int error() const { return error_; }

  // Gives the file the target's permission bits (0755 when there is none), syncs it and renames
  // it over the target, then syncs the folder.
  std::expected<void, std::string> place_over(const fs::path& target) {
    mode_t mode = 0755;
    struct stat st{};
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
    // Done before the rename, so the program's path never shows the temporary file's owner-only
    // mode.
    if (::fchmod(fd_, mode) != 0) return failure("cannot set the new program file's permissions");
    // The data must be on disk before the name changes; otherwise a crash could leave the
    // program's path on an incomplete file.
    if (::fsync(fd_) != 0) return failure("cannot sync the new program file");
    // Gives up the descriptor first, so the destructor does not close it again when close reports
    // an error.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return failure("cannot close the new program file");
    // Switches the name in one step: the path leads to either the old file or the new one, and the
    // running process keeps the old one.
    if (::rename(path_.c_str(), target.c_str()) != 0) return failure("cannot replace the program");
    // path_ no longer names this file, so the destructor must not unlink it.
    placed_ = true;
    // Makes the rename itself durable. Failures are ignored because the program has already been
    // replaced.
    if (int dfd = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
      (void)::fsync(dfd);
      ::close(dfd);
    }
    return {};
  }

 private:
  // Reads errno, so it must be called right after the call that failed.
  static std::unexpected<std::string> failure(const std::string& what) {
    return std::unexpected(what + ": " + errno_text(errno));
  }
  std::string path_;
  int fd_ = -1;
  int error_ = 0;
  bool placed_ = false;
};

}  // namespace

std::expected<void, std::string> download_and_install(const Release& release, const ChunkFn& on_chunk,
                                                      const FinishFn& on_finish) {
  // Created before the request, so a folder that cannot be written fails without a download. The
  // destructor removes the file on each early return below.
  PackageFile file(release.install_path);
  if (file.fd() < 0) return std::unexpected("cannot create a file in the program's folder: " + errno_text(file.error()));
  GetOptions get{.stall = release.stall_timeout,
                 .max_body = release.max_package_bytes,
                 .body_name = "the package",
                 .ca_file = &release.ca_file,
                 .out_fd = file.fd()};
  auto got = https_get(release.url, get, &on_chunk, nullptr);
  if (!got) return std::unexpected(got.error());
  // https_get does not treat such a status as a failure; on_body has discarded the answer's body,
  // so nothing was written to the file.
  if (got->status < 200 || got->status > 299) {
    return std::unexpected("the package download answered with HTTP status " + std::to_string(got->status));
  }
  // Marks the end of the transfer only: verification and installation can still fail after it.
  if (on_finish) on_finish();
  auto verified = verify_file_signature(release.signature, file.fd(), release.key);
  if (!verified) return std::unexpected(verified.error());
  if (release.require_signed_version) {
    std::string signed_for = signed_version(verified->trusted_comment);
    if (signed_for.empty()) return std::unexpected("the signature does not name the version it was signed for");
    // Compares exact text, not precedence: 1.2.3 and 1.2.3+b1 differ here although
    // compare_versions gives 0. Without this test a correctly signed older package could be
    // installed under a newer version number.
    if (signed_for != release.version) {
      // A version may itself contain the reserved word, as in 1.2.3-signature, so the text goes
      // through neutral.
      return std::unexpected(neutral("the package was signed for version " + signed_for + ", not for " + release.version));
    }
  }
  return file.place_over(release.install_path);
}

}  // namespace ostrel::update
