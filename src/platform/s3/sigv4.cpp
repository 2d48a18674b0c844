/*
 * Signs requests with AWS Signature Version 4, either in the headers (sign_request) or in the
 * query string (presign_url). Both split the URL, let build produce the canonical request and the
 * string to sign, fetch the derived key from signing_key and MAC the string with it. What goes
 * into build must be what is sent, so both add their dates, tokens and names first and the
 * signature last. The only state kept between calls is the derived key, one per thread, so signing
 * takes no lock here.
 */
#include "platform/s3/sigv4.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/base/ascii.hpp"
#include "platform/s3/url.hpp"

namespace ostrel::s3 {

namespace {

// Hands out a copy of the same credentials on each call. Nothing here waits or fails, so the stop
// token is ignored.
class StaticProvider final : public CredentialsProvider {
 public:
  explicit StaticProvider(Credentials c) : c_(std::move(c)) {}
  std::expected<Credentials, CredentialsError> provide(std::stop_token) override { return c_; }

 private:
  Credentials c_;
};

// Plain ASCII ranges instead of isalnum, whose answer depends on the locale; a different answer
// would change the signature.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::string trim_all(std::string_view v) {
  // Python's ' '.join(value.split()): split on any whitespace run, drop empty pieces.
  std::string out;
  std::size_t i = 0;
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (i < v.size()) {
    while (i < v.size() && ws(v[i])) ++i;
    std::size_t s = i;
    while (i < v.size() && !ws(v[i])) ++i;
    // Trailing whitespace ends the scan with an empty piece, which must not add a separator: " a
    // \t b " gives "a b", and a value of whitespace alone gives "".
    if (i > s) {
      if (!out.empty()) out += ' ';
      out.append(v.substr(s, i - s));
    }
  }
  return out;
}

// Keeps a stack of segments: ".." pops one, "." and empty segments are dropped. "/a/./b//../c/"
// goes through a, b, back to a, then c, and gives "/a/c/". A ".." with nothing left to pop is
// ignored, so the path cannot climb above the root.
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  bool trailing = !path.empty() && path.back() == '/';
  // The bound is inclusive so that the piece after the last slash is visited too; i then becomes
  // size + 1 and ends the loop.
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    auto seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r;
  for (auto s : out) {
    r += '/';
    r.append(s);
  }
  if (r.empty()) return "/";
  if (trailing) r += '/';
  return r;
}

// Compares exactly, so the caller must pass a lower-cased name. Authorization has to be left out
// because it carries the signature itself.
bool is_blacklisted(std::string_view lname) {
  return lname == "user-agent" || lname == "expect" || lname == "x-amzn-trace-id" ||
         lname == "authorization";
}

// Both strings describe the same headers in the same order. A verifier rebuilds the lines from the
// list of names, so they must not drift apart.
struct SignedHeaderSet {
  std::string canonical;  // "name:value\n" lines
  std::string names;      // "a;b;c"
};

SignedHeaderSet canonical_headers(const Headers& headers, const std::string& host) {
  std::vector<std::pair<std::string, std::string>> hs;
  bool have_host = false;
  for (const auto& h : headers) {
    auto l = ascii_lowered(h.name);
    if (is_blacklisted(l)) continue;
    if (l == "host") have_host = true;
    hs.emplace_back(std::move(l), trim_all(h.value));
  }
  // A Host header given by the caller wins over the one computed from the URL, and host is never
  // listed twice on account of this line.
  if (!have_host) hs.emplace_back("host", host);
  // Stable, because repeated headers are joined below in the order they were added: x-a: 2
  // followed by x-a: 1 becomes "x-a:2,1". An unstable sort could swap the values and change the
  // signature.
  std::stable_sort(hs.begin(), hs.end(), [](auto& a, auto& b) { return a.first < b.first; });
  SignedHeaderSet out;
  for (std::size_t i = 0; i < hs.size();) {
    std::string value = hs[i].second;
    std::size_t j = i + 1;
    while (j < hs.size() && hs[j].first == hs[i].first) {
      value += ',';
      value += hs[j].second;
      ++j;
    }
    out.canonical += hs[i].first + ":" + value + "\n";
    if (!out.names.empty()) out.names += ';';
    out.names += hs[i].first;
    i = j;
  }
  return out;
}

// Sorts the parameters and gives a bare name an "=": "b=2&a&b=1" becomes "a=&b=1&b=2".
std::string canonical_query(std::string_view query) {
  if (query.empty()) return {};
  std::vector<std::pair<std::string, std::string>> kv;
  std::size_t i = 0;
  while (i <= query.size()) {
    auto j = query.find('&', i);
    if (j == std::string_view::npos) j = query.size();
    auto pair = query.substr(i, j - i);
    // Only the first "=" separates; "k=a=b" has the value "a=b".
    auto eq = pair.find('=');
    if (eq == std::string_view::npos)
      kv.emplace_back(std::string(pair), "");
    else
      kv.emplace_back(std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1)));
    i = j + 1;
  }
  // Sorting pairs is not the same as sorting the joined text. By name, "a" comes before "a-b",
  // while "a-b=" sorts before "a=" because "-" is less than "=".
  std::sort(kv.begin(), kv.end());
  std::string out;
  for (auto& [k, v] : kv) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

// The day is the first eight characters: "20240102T030405Z" gives "20240102".
std::string date_stamp(std::string_view amzdate) { return std::string(amzdate.substr(0, 8)); }

// SHA-256 through OpenSSL's block functions: they use the CPU's SHA instructions where there are
// any, take no lock and allocate nothing, and their state can be copied (HMAC pads computed once).
// OpenSSL 3 marks them deprecated in favour of EVP, whose contexts cannot be copied without an
// allocation.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest sha256(std::string_view data) {
  // Not SHA256(): in OpenSSL 3 the one-shot call looks the algorithm up each time.
  SHA256_CTX c;
  Digest md;
  SHA256_Init(&c);
  SHA256_Update(&c, data.data(), data.size());
  SHA256_Final(md.data(), &c);
  return md;
}

// HMAC-SHA256 with the key's inner and outer states computed once. Holds key material: zeroed
// when destroyed.
class Hmac {
 public:
  // An instance made this way has no key yet; set_key must run before mac gives a meaningful
  // result.
  Hmac() = default;
  explicit Hmac(std::string_view key) { set_key(key); }
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;
  ~Hmac() { clear(); }

  // Fits the key to one 64-byte hash block, as HMAC requires: a longer key is replaced by its
  // digest, a shorter one is padded with zeros. Both states are then started afresh, so the same
  // object can take a new key.
  void set_key(std::string_view key) {
    unsigned char block[SHA256_CBLOCK] = {0};
    if (key.size() > SHA256_CBLOCK) {
      Digest d = sha256(key);
      std::memcpy(block, d.data(), d.size());
      // The digest of a long key works as the key itself, so it is wiped like one.
      secure_zero(d.data(), d.size());
    } else {
      std::memcpy(block, key.data(), key.size());
    }
    unsigned char pad[SHA256_CBLOCK];
    for (std::size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x36;
    SHA256_Init(&inner_);
    SHA256_Update(&inner_, pad, sizeof pad);
    for (std::size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x5c;
    SHA256_Init(&outer_);
    SHA256_Update(&outer_, pad, sizeof pad);
    secure_zero(pad, sizeof pad);
    secure_zero(block, sizeof block);
  }

  Digest mac(std::string_view data) const {
    // Runs on a copy of the stored state, which leaves the key ready for the next message. The
    // inner hash covers the data, the outer one covers the inner digest.
    SHA256_CTX c = inner_;
    Digest ih, out;
    SHA256_Update(&c, data.data(), data.size());
    SHA256_Final(ih.data(), &c);
    c = outer_;
    SHA256_Update(&c, ih.data(), ih.size());
    SHA256_Final(out.data(), &c);
    secure_zero(&c, sizeof c);
    secure_zero(ih.data(), ih.size());
    return out;
  }

  void clear() noexcept {
    secure_zero(&inner_, sizeof inner_);
    secure_zero(&outer_, sizeof outer_);
  }

 private:
  SHA256_CTX inner_{};
  SHA256_CTX outer_{};
};
#pragma GCC diagnostic pop

// The result holds raw bytes, zeros included, so the length is passed explicitly.
std::string digest_text(const Digest& d) {
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// The key that signs the day's requests for one region and service, derived from the secret key
// in four HMAC steps. Each thread keeps the last one it derived (with the secret it came from),
// as the signing threads sign one credential, day and region after the other.
struct SigningKeyCache {
  SecretString secret;
  std::string date, region, service;
  Hmac key;
  bool valid = false;
};

// The reference points into this thread's cache. The next call on the same thread with other
// inputs rekeys that object, so use it at once and do not hand it to another thread.
const Hmac& signing_key(const SecretString& secret, std::string_view date,
                        const std::string& region, const std::string& service) {
  thread_local SigningKeyCache cache;
  if (cache.valid && cache.date == date && cache.region == region && cache.service == service &&
      cache.secret == secret)
    return cache.key;
  // From here to the end the key and the fields that describe it may disagree. If an allocation
  // throws in between, the entry must not match a later lookup.
  cache.valid = false;
  SecretString k("AWS4");
  k.append(secret.view());
  // Each result is the key of the next step, so the order of day, region, service and the fixed
  // last word decides the outcome.
  std::string kd = hmac_sha256(k.view(), date);
  std::string kr = hmac_sha256(kd, region);
  std::string ks = hmac_sha256(kr, service);
  std::string key = hmac_sha256(ks, "aws4_request");
  cache.key.set_key(key);
  wipe_string(kd);
  wipe_string(kr);
  wipe_string(ks);
  wipe_string(key);
  cache.secret = secret;
  cache.date = std::string(date);
  cache.region = region;
  cache.service = service;
  cache.valid = true;
  return cache.key;
}

// The hash of creq is the last line of sts, and sts is what gets the MAC. signed_names and scope
// are repeated in the Authorization header.
struct Canon {
  std::string creq, sts, signed_names, scope;
};

S3Result<Canon> build(std::string_view method, const UrlParts& u, const Headers& headers,
                      const SigningParams& p, std::string_view amzdate,
                      std::string_view payload_hash) {
  Canon c;
  // For a service other than s3 the path is encoded once more, so a "%20" in the URL is signed as
  // "%2520".
  std::string path = p.service == "s3" ? u.path : uri_encode(remove_dot_segments(u.path), true);
  auto hs = canonical_headers(headers, host_header(u));
  c.signed_names = hs.names;
  // hs.canonical already ends in a newline, so the one added after it makes the blank line the
  // format demands between the headers and their names.
  c.creq = std::string(method) + "\n" + path + "\n" + canonical_query(u.query) + "\n" +
           hs.canonical + "\n" + hs.names + "\n" + std::string(payload_hash);
  c.scope = date_stamp(amzdate) + "/" + p.region + "/" + p.service + "/aws4_request";
  c.sts = "AWS4-HMAC-SHA256\n" + std::string(amzdate) + "\n" + c.scope + "\n" + sha256_hex(c.creq);
  return c;
}

}  // namespace

std::shared_ptr<CredentialsProvider> static_credentials(Credentials c) {
  return std::make_shared<StaticProvider>(std::move(c));
}

std::string hex_lower(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes are read as unsigned: a negative char would shift to a negative index into the
  // digits. 0xAF gives "af".
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  // The temporary digest lives until the end of the full expression, long enough for hex_lower to
  // read it. Splitting off the pointer into a variable would leave it dangling.
  return hex_lower(std::string_view(reinterpret_cast<const char*>(sha256(data).data()), SHA256_DIGEST_LENGTH));
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  Digest md = Hmac(key).mac(data);
  std::string out = digest_text(md);
  secure_zero(md.data(), md.size());
  return out;
}

// Rounds down to the whole second and formats in UTC. gmtime_r writes to the caller's tm, so
// threads signing at once do not share a buffer.
std::string amz_date(std::chrono::system_clock::time_point t) {
  std::time_t tt =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Upper-case hex, as the signature's canonical form wants. With keep_slash "a b/c" gives
// "a%20b/c", without it "a%20b%2Fc".
std::string uri_encode(std::string_view s, bool keep_slash) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if (unreserved(c) || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += d[c >> 4];
      out += d[c & 15];
    }
  }
  return out;
}

S3Result<void> sign_request(HttpRequest& req, const Credentials& creds, const SigningParams& params,
                            std::string_view payload_hash) {
  // Parsed before a header is touched, so a bad URL leaves the request as it was.
  auto u = split_url(req.url);
  if (!u) return std::unexpected(construction_failure("the request URL is not valid"));
  std::string ad = amz_date(params.time);
  // The headers are brought to their final state before build reads them; one that is changed
  // afterwards would no longer match the signature. Dropping the old token matters when a request
  // is signed again with credentials that have none.
  req.headers.remove("Authorization");
  req.headers.set("X-Amz-Date", ad);
  if (creds.session_token)
    req.headers.set("X-Amz-Security-Token", std::string(creds.session_token->view()));
  else
    req.headers.remove("X-Amz-Security-Token");
  if (params.content_sha256_header)
    req.headers.set("X-Amz-Content-SHA256", std::string(payload_hash));
  if (!req.headers.has("host")) req.headers.set("Host", host_header(*u));
  auto c = build(req.method, *u, req.headers, params, ad, payload_hash);
  if (!c) return std::unexpected(c.error());
  const Hmac& key =
      signing_key(creds.secret_access_key, date_stamp(ad), params.region, params.service);
  std::string sig = hex_lower(digest_text(key.mac(c->sts)));
  req.headers.set("Authorization", "AWS4-HMAC-SHA256 Credential=" + creds.access_key_id + "/" +
                                       c->scope + ", SignedHeaders=" + c->signed_names +
                                       ", Signature=" + sig);
  return {};
}

S3Result<std::string> presign_url(std::string_view method, std::string_view url,
                                  const Headers& headers, const Credentials& creds,
                                  const SigningParams& params, std::int64_t expires_secs) {
  if (expires_secs < 1 || expires_secs > 604800)
    return std::unexpected(
        construction_failure("presigned URLs can be valid for 1 to 604800 seconds"));
  auto u = split_url(url);
  if (!u) return std::unexpected(construction_failure("the request URL is not valid"));
  std::string ad = amz_date(params.time);
  std::string scope = date_stamp(ad) + "/" + params.region + "/" + params.service + "/aws4_request";
  // Signed header names: the given headers plus host.
  auto hs = canonical_headers(headers, host_header(*u));
  // q serves both as the query that is signed and as the one in the returned URL, so the two
  // cannot differ.
  std::string q = u->query;
  auto add = [&](std::string_view k, std::string_view v) {
    if (!q.empty()) q += '&';
    // Slashes and semicolons are encoded too: the names "content-type;host" go in as
    // "content-type%3Bhost".
    q += uri_encode(k) + "=" + uri_encode(v);
  };
  add("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  add("X-Amz-Credential", creds.access_key_id + "/" + scope);
  add("X-Amz-Date", ad);
  add("X-Amz-Expires", std::to_string(expires_secs));
  add("X-Amz-SignedHeaders", hs.names);
  if (creds.session_token) add("X-Amz-Security-Token", creds.session_token->view());
  // Only the query changes. Host and headers stay the same, so build arrives at the same list of
  // names as was put in X-Amz-SignedHeaders.
  UrlParts signed_url = *u;
  signed_url.query = q;
  auto c = build(method, signed_url, headers, params, ad, kUnsignedPayload);
  if (!c) return std::unexpected(c.error());
  const Hmac& key =
      signing_key(creds.secret_access_key, date_stamp(ad), params.region, params.service);
  std::string sig = hex_lower(digest_text(key.mac(c->sts)));
  auto qpos = url.find('?');
  std::string base(url.substr(0, qpos));
  // The signature cannot cover itself, so it is appended after signing.
  return base + "?" + q + "&X-Amz-Signature=" + sig;
}

}  // namespace ostrel::s3
