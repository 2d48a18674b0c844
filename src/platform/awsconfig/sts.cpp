/*
 * Builds form bodies for three STS actions, sends them over HTTP and turns the XML answers into
 * result structs. The public methods share one path: add_param fills a body, call() signs it if
 * there is a caller and sends it with retries, and a status other than 200 goes to error_answer.
 * Answers are parsed in place, so the XML nodes point into the response body. Values must
 * therefore be copied out before that body is wiped.
 */
#include "platform/awsconfig/sts.hpp"

#include <pugixml.hpp>

#include "platform/awsconfig/time.hpp"
#include "platform/base/secret.hpp"
#include "platform/runtime/wait.hpp"

namespace ostrel::awsconfig {

namespace {

// Searches depth first in document order, and the first match wins; the start node itself is not
// tested. Prefixes are cut at the first colon, so "ns:Error" matches "Error". Without a match the
// returned node is empty and tests false.
pugi::xml_node find_named(pugi::xml_node n, std::string_view name) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view cn = c.name();
    if (auto colon = cn.find(':'); colon != std::string_view::npos) cn = cn.substr(colon + 1);
    if (cn == name) return c;
    if (auto r = find_named(c, name)) return r;
  }
  return {};
}

// An absent element gives nullopt while an empty one gives "", so callers that need a value test
// for both. The text is copied and therefore outlives the parsed buffer.
std::optional<std::string> child_text(pugi::xml_node n, std::string_view name) {
  pugi::xml_node c = find_named(n, name);
  if (!c) return std::nullopt;
  return std::string(c.text().get());
}

// Name and value are both encoded, so an '&' or '=' inside a value cannot split the form.
void add_param(std::string& body, std::string_view name, std::string_view value) {
  if (!body.empty()) body += '&';
  body += s3::uri_encode(name);
  body += '=';
  body += s3::uri_encode(value);
}

// The service failure of an STS error answer, or a response failure when it cannot be read.
s3::Failure error_answer(s3::HttpResponse& resp) {
  s3::Failure f;
  f.status = resp.status;
  f.headers = resp.headers;
  pugi::xml_document doc;
  auto ok = doc.load_buffer_inplace(resp.body.data(), resp.body.size());
  pugi::xml_node err = ok ? find_named(doc, "Error") : pugi::xml_node{};
  // Reached for text that is not XML as well as for XML without an Error element, such as an HTML
  // page from a proxy.
  if (!err) {
    f.kind = s3::FailureKind::response;
    f.text = "unhandled error";
    f.causes.push_back({"HTTP " + std::to_string(resp.status) + ": the STS answer could not be read", std::nullopt});
    wipe_string(resp.body);
    return f;
  }
  f.kind = s3::FailureKind::service;
  f.code = child_text(err, "Code");
  f.message = child_text(err, "Message");
  // Searched from the document root, because STS puts RequestId beside Error and not inside it.
  f.request_id = child_text(doc, "RequestId");
  f.text = "service error";
  // With code "AccessDenied" and message "not allowed" the cause reads "AccessDenied: not
  // allowed"; without a code it starts with "unknown error".
  std::string cause = f.code.value_or("unknown error");
  if (f.message && !f.message->empty()) cause += ": " + *f.message;
  f.causes.push_back({cause, std::nullopt});
  wipe_string(resp.body);
  return f;
}

s3::S3Result<AssumedRole> read_credentials(s3::HttpResponse& resp, std::string_view action) {
  pugi::xml_document doc;
  auto ok = doc.load_buffer_inplace(resp.body.data(), resp.body.size());
  pugi::xml_node creds = ok ? find_named(doc, "Credentials") : pugi::xml_node{};
  // Reads nothing but the status from the response, so it still works after the body has been
  // wiped.
  auto fail = [&](std::string why) {
    s3::Failure f;
    f.kind = s3::FailureKind::response;
    f.status = resp.status;
    f.text = "unhandled error";
    f.causes.push_back({std::string(action) + " answer: " + why, std::nullopt});
    return f;
  };
  if (!creds) {
    wipe_string(resp.body);
    return std::unexpected(fail("no Credentials element"));
  }
  AssumedRole out;
  auto id = child_text(creds, "AccessKeyId");
  auto secret = child_text(creds, "SecretAccessKey");
  auto token = child_text(creds, "SessionToken");
  auto exp = child_text(creds, "Expiration");
  // "Arn" is looked up below AssumedRoleUser, and this must happen before the wipe on the next
  // line destroys the text the nodes point to.
  if (auto user = find_named(doc, "AssumedRoleUser")) out.assumed_role_arn = child_text(user, "Arn");
  wipe_string(resp.body);
  // Key id and secret are both required, while a missing session token is accepted. The plain
  // copies are wiped on this way out too.
  if (!id || id->empty() || !secret || secret->empty()) {
    if (secret) wipe_string(*secret);
    if (token) wipe_string(*token);
    return std::unexpected(fail("incomplete credentials"));
  }
  out.credentials.access_key_id = *id;
  // The plain string is wiped as soon as the SecretString has been built from it; the token below
  // is handled the same way.
  out.credentials.secret_access_key = SecretString(*secret);
  wipe_string(*secret);
  if (token && !token->empty()) out.credentials.session_token = SecretString(*token);
  if (token) wipe_string(*token);
  // No Expiration leaves the field as it was, but one that cannot be parsed rejects the whole
  // answer.
  if (exp) {
    auto t = parse_rfc3339(*exp);
    if (!t) return std::unexpected(fail("an Expiration that is not a date and time"));
    out.credentials.expiration = *t;
  }
  return out;
}

// Retries cover connector I/O errors and the listed statuses. Timeouts, cancelled calls and
// requests that could not be built are final, and so is an ordinary refusal such as 403.
bool retryable(const s3::S3Result<s3::HttpResponse>& r) {
  if (!r) {
    const auto& f = r.error();
    if (f.cancelled || f.kind == s3::FailureKind::construction) return false;
    return f.kind == s3::FailureKind::dispatch && f.connector == s3::ConnectorErrorKind::io;
  }
  int s = r->status;
  return s == 429 || s == 500 || s == 502 || s == 503 || s == 504;
}

}  // namespace

std::string regional_sts_endpoint(const std::string& region) {
  std::string host = "sts." + region + ".amazonaws.com";
  if (region.starts_with("cn-")) host += ".cn";
  return "https://" + host;
}

StsClient::StsClient(StsSettings settings) : settings_(std::move(settings)) {
  // The default must be in place before the endpoint is derived from the region. The region is
  // also used for signing, even when the endpoint is configured.
  if (settings_.region.empty()) settings_.region = "us-east-1";
  endpoint_ = settings_.endpoint_url ? *settings_.endpoint_url : regional_sts_endpoint(settings_.region);
}

s3::S3Result<s3::HttpResponse> StsClient::call(std::string body, const s3::Credentials* caller,
                                               std::stop_token stop) const {
  std::string url = endpoint_;
  // The Query protocol posts to the endpoint's path ("/" when it has none).
  auto scheme_end = url.find("://");
  if (scheme_end != std::string::npos && url.find('/', scheme_end + 3) == std::string::npos) url += '/';
  s3::S3Result<s3::HttpResponse> r;
  for (int attempt = 1;; ++attempt) {
    // The request is rebuilt on each attempt, so a retry is signed with a fresh time; SigV4
    // signatures are accepted for a limited period.
    s3::HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers.set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    req.body = s3::memory_body(body);
    // A null caller means the request goes out unsigned.
    if (caller != nullptr) {
      s3::SigningParams sp;
      sp.region = settings_.region;
      sp.service = "sts";
      sp.time = settings_.clock ? settings_.clock() : std::chrono::system_clock::now();
      sp.content_sha256_header = false;
      auto signed_ok = s3::sign_request(req, *caller, sp, s3::sha256_hex(body));
      // A signing failure ends the call without a retry.
      if (!signed_ok) {
        wipe_string(body);
        return std::unexpected(signed_ok.error());
      }
    }
    r = settings_.http->send(req, stop);
    // At most three sends, with waits of 200 ms and then 400 ms between them. If sleep_for answers
    // false, the result of the last attempt is returned.
    if (attempt >= 3 || !retryable(r)) break;
    if (!sleep_for(std::chrono::milliseconds(200 * attempt), stop)) break;
  }
  // The body can hold a web identity token, so it is wiped whatever the outcome.
  wipe_string(body);
  return r;
}

s3::S3Result<AssumedRole> StsClient::assume_role(const s3::Credentials& caller, const AssumeRoleParams& p,
                                                 std::stop_token stop) const {
  std::string body;
  add_param(body, "Action", "AssumeRole");
  add_param(body, "Version", "2011-06-15");
  add_param(body, "RoleArn", p.role_arn);
  add_param(body, "RoleSessionName", p.role_session_name);
  if (p.external_id) add_param(body, "ExternalId", *p.external_id);
  // Without this parameter STS applies its own default duration.
  if (p.duration_seconds) add_param(body, "DurationSeconds", std::to_string(*p.duration_seconds));
  auto resp = call(std::move(body), &caller, stop);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return std::unexpected(error_answer(*resp));
  return read_credentials(*resp, "AssumeRole");
}

s3::S3Result<AssumedRole> StsClient::assume_role_with_web_identity(const WebIdentityParams& p,
                                                                   std::stop_token stop) const {
  std::string body;
  add_param(body, "Action", "AssumeRoleWithWebIdentity");
  add_param(body, "Version", "2011-06-15");
  add_param(body, "RoleArn", p.role_arn);
  add_param(body, "RoleSessionName", p.role_session_name);
  add_param(body, "WebIdentityToken", p.web_identity_token);
  if (p.duration_seconds) add_param(body, "DurationSeconds", std::to_string(*p.duration_seconds));
  // No caller is passed: the identity token in the body proves who is asking, so no AWS
  // credentials are needed beforehand.
  auto resp = call(std::move(body), nullptr, stop);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return std::unexpected(error_answer(*resp));
  return read_credentials(*resp, "AssumeRoleWithWebIdentity");
}

s3::S3Result<CallerIdentity> StsClient::get_caller_identity(const s3::Credentials& caller,
                                                            std::stop_token stop) const {
  std::string body;
  add_param(body, "Action", "GetCallerIdentity");
  add_param(body, "Version", "2011-06-15");
  auto resp = call(std::move(body), &caller, stop);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return std::unexpected(error_answer(*resp));
  pugi::xml_document doc;
  auto ok = doc.load_buffer_inplace(resp->body.data(), resp->body.size());
  // A 200 answer alone is not enough: the result element must be present, so unrelated XML is
  // reported as a response failure.
  if (!ok || !find_named(doc, "GetCallerIdentityResult")) {
    s3::Failure f;
    f.kind = s3::FailureKind::response;
    f.status = resp->status;
    f.text = "unhandled error";
    f.causes.push_back({"GetCallerIdentity answer could not be read", std::nullopt});
    return std::unexpected(f);
  }
  CallerIdentity id;
  // Turns an empty element into nullopt, so callers see one form of "not given".
  auto non_empty = [](std::optional<std::string> v) {
    return v && !v->empty() ? v : std::nullopt;
  };
  id.arn = non_empty(child_text(doc, "Arn"));
  id.account = non_empty(child_text(doc, "Account"));
  id.user_id = non_empty(child_text(doc, "UserId"));
  return id;
}

s3::CredentialsError sts_credentials_error(const s3::Failure& f, std::string text) {
  s3::CredentialsError e;
  // A timeout can arrive in two forms, as its own failure kind or as a dispatch failure whose
  // connector timed out.
  const bool timed_out = f.kind == s3::FailureKind::timeout ||
                         (f.kind == s3::FailureKind::dispatch && f.connector == s3::ConnectorErrorKind::timeout);
  e.kind = timed_out ? s3::CredentialsErrorKind::provider_timed_out : s3::CredentialsErrorKind::provider_error;
  e.text = std::move(text);
  std::string head = f.text;
  // A service failure gets its status as the first cause in place of the generic text. A 403 then
  // reads "STS answered HTTP 403", followed by the cause with the STS code and message.
  if (f.kind == s3::FailureKind::service) head = "STS answered HTTP " + std::to_string(f.status);
  e.causes.push_back(head);
  for (const auto& c : f.causes) e.causes.push_back(c.text);
  return e;
}

}  // namespace ostrel::awsconfig
