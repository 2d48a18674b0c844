/*
 * Exchanges the single sign-on token cached by the AWS CLI for temporary role credentials. The
 * cache file's name is derived from the settings, its token is checked for expiry and sent to the
 * portal, and the JSON answer becomes a Credentials value. The token is neither refreshed nor
 * written back, so an expired one needs a new CLI sign-in. Failures are returned as errors with a
 * list of causes, and secrets are copied out of a JSON document before its strings are wiped.
 */
#include "platform/awsconfig/sso.hpp"


#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "platform/awsconfig/time.hpp"
#include "platform/awsconfig/shared_config.hpp"
#include "platform/base/secret.hpp"
#include "platform/base/secret_json.hpp"

namespace ostrel::awsconfig {

namespace {

std::string sign_in_hint(const SsoSettings& s) {
  return "sign in with the AWS CLI: aws sso login --profile " + s.profile;
}

}  // namespace

// SHA-1 serves here to find the CLI's cache file, not to protect anything. The 20 digest bytes
// become 40 lowercase digits, high half first: 0xa3 is written as "a3".
std::string sha1_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

// The session name takes precedence over the start URL. The hashed text must match what the CLI
// hashed exactly; one extra trailing slash leads to a different file.
std::filesystem::path sso_token_file(const SsoSettings& s) {
  return s.cache_dir / (sha1_hex(s.session_name ? *s.session_name : s.start_url) + ".json");
}

// ctx.http is used without a check and must be set. The stop token reaches the HTTP call only, not
// the file read.
CredentialsResult fetch_sso_credentials(const SsoSettings& s, const ResolverContext& ctx, std::stop_token stop) {
  const auto file = sso_token_file(s);
  nlohmann::json j;
  {
    // Regular files only, without blocking and within the AWS CLI files' bound.
    SharedFileText cached;
    read_shared_file(file, cached);
    if (cached.outcome != SharedFileText::Outcome::read)
      return std::unexpected(provider_failure("no cached single sign-on token was found",
                                              {"looked for " + file.string(), sign_in_hint(s)}));
    // With exceptions turned off, malformed text yields a discarded value, which the next check
    // tests before it looks at any member.
    j = nlohmann::json::parse(cached.text, nullptr, false);
  }  // the file's text is wiped here
  if (j.is_discarded() || !j.is_object() || !j.contains("accessToken") || !j["accessToken"].is_string()) {
    if (!j.is_discarded()) wipe_json_strings(j);
    return std::unexpected(provider_failure("the cached single sign-on token cannot be read",
                                            {file.string(), sign_in_hint(s)}));
  }
  // get_ref avoids a further plain copy of the token. This and the expiry must be read before the
  // wipe below clears the strings.
  SecretString token(j["accessToken"].get_ref<const std::string&>());
  std::optional<SysTime> expires;
  if (j.contains("expiresAt") && j["expiresAt"].is_string()) expires = parse_rfc3339(j["expiresAt"].get<std::string>());
  wipe_json_strings(j);
  // A missing or unparsable expiry counts as expired, and so does one equal to the current time.
  if (!expires || *expires <= ctx.now())
    return std::unexpected(provider_failure("the cached single sign-on token has expired",
                                            {sign_in_hint(s)}));

  std::string base = s.endpoint_url ? *s.endpoint_url : "https://portal.sso." + s.sso_region + ".amazonaws.com";
  while (!base.empty() && base.back() == '/') base.pop_back();
  s3::HttpRequest req;
  req.method = "GET";
  // Role names may contain characters such as "+" and "=", which have a meaning of their own in a
  // query string.
  req.url = base + "/federation/credentials?account_id=" + s3::uri_encode(s.account_id) +
            "&role_name=" + s3::uri_encode(s.role_name);
  req.headers.set("x-amz-sso_bearer_token", std::string(token.view()));
  // The headers are wiped only after send has returned, because it needs them, and before the
  // result is examined, so every return path below is covered.
  auto resp = ctx.http->send(req, stop);
  // The header copy inside the request holds the token.
  for (auto& h : const_cast<std::vector<s3::Header>&>(req.headers.items())) wipe_string(h.value);
  if (!resp) {
    const auto& f = resp.error();
    // A timeout can arrive as its own kind or as a dispatch failure whose connector timed out;
    // both are reported as a timeout.
    const bool timed_out = f.kind == s3::FailureKind::timeout ||
                           (f.kind == s3::FailureKind::dispatch && f.connector == s3::ConnectorErrorKind::timeout);
    std::vector<std::string> causes{f.text};
    for (const auto& c : f.causes) causes.push_back(c.text);
    return std::unexpected(timed_out ? provider_timed_out("the single sign-on portal did not answer in time", causes)
                                     : provider_failure("the single sign-on portal could not be reached", causes));
  }
  if (resp->status != 200) {
    std::string code;
    std::string message;
    // A body that is not JSON is tolerated; the message then stays empty and the status alone
    // describes the failure.
    nlohmann::json e = nlohmann::json::parse(resp->body, nullptr, false);
    if (e.is_object()) {
      if (e.contains("message") && e["message"].is_string()) message = e["message"].get<std::string>();
      else if (e.contains("Message") && e["Message"].is_string()) message = e["Message"].get<std::string>();
    }
    // Text after a colon is dropped: "UnauthorizedException:details" gives
    // "UnauthorizedException". Without a colon the whole value is kept.
    if (auto t = resp->headers.get("x-amzn-ErrorType")) code = std::string(t->substr(0, t->find(':')));
    std::string cause = "HTTP " + std::to_string(resp->status);
    if (!code.empty()) cause += " " + code;
    if (!message.empty()) cause += ": " + message;
    std::string text = resp->status == 401 || resp->status == 403
                           ? "the single sign-on portal refused the cached token"
                           : "the single sign-on portal answered with an error";
    std::vector<std::string> causes{cause};
    // The hint is added just for 401 and 403, where a new sign-in can help.
    if (resp->status == 401 || resp->status == 403) causes.push_back(sign_in_hint(s));
    return std::unexpected(provider_failure(text, causes));
  }
  nlohmann::json body = nlohmann::json::parse(resp->body, nullptr, false);
  // The raw answer holds the secret key, so it is wiped before any of the returns below.
  wipe_string(resp->body);
  if (body.is_discarded() || !body.is_object() || !body.contains("roleCredentials") ||
      !body["roleCredentials"].is_object()) {
    if (!body.is_discarded()) wipe_json_strings(body);
    return std::unexpected(provider_failure("the single sign-on portal's answer cannot be read"));
  }
  // rc refers into body, so str has to copy out each value before body is wiped.
  auto& rc = body["roleCredentials"];
  auto str = [&](const char* k) -> std::optional<std::string> {
    if (!rc.contains(k) || !rc[k].is_string()) return std::nullopt;
    return rc[k].get<std::string>();
  };
  auto id = str("accessKeyId");
  auto secret = str("secretAccessKey");
  auto session = str("sessionToken");
  std::optional<long long> exp_ms;
  if (rc.contains("expiration") && rc["expiration"].is_number()) exp_ms = rc["expiration"].get<long long>();
  wipe_json_strings(body);
  // The key id and the secret are required, the session token is not. The plain copies are wiped
  // on this path too.
  if (!id || id->empty() || !secret || secret->empty()) {
    if (secret) wipe_string(*secret);
    if (session) wipe_string(*session);
    return std::unexpected(provider_failure("the single sign-on portal's answer lacks the role credentials"));
  }
  Credentials c;
  c.access_key_id = *id;
  c.secret_access_key = SecretString(*secret);
  wipe_string(*secret);
  if (session && !session->empty()) c.session_token = SecretString(*session);
  if (session) wipe_string(*session);
  // The portal counts in milliseconds: 1700000000000 means 1700000000 seconds. Without a number
  // the credentials carry no expiration.
  if (exp_ms) c.expiration = Clock::time_point(std::chrono::milliseconds(*exp_ms));
  return c;
}

}  // namespace ostrel::awsconfig
