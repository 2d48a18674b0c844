/*
 * Fetches temporary credentials over HTTP from two kinds of endpoint, one for containers and one
 * for EC2 instances. Both providers read their settings from the context's environment snapshot,
 * send through its metadata_http transport and hand a 200 body to credentials_from_json. The
 * container path needs one request; the instance path needs three in a fixed order: session token,
 * role name, role credentials. The kind of a failure matters as much as its text, since not_loaded
 * lets a chain go on while the other kinds end it.
 */
#include "platform/awsconfig/metadata.hpp"

#include "platform/awsconfig/shared_config.hpp"
#include "platform/base/secret.hpp"

namespace ostrel::awsconfig {

namespace {

std::string url_host(std::string_view url) {
  auto p = url.find("://");
  if (p == std::string_view::npos) return {};
  std::string_view rest = url.substr(p + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with("[")) return std::string(rest.substr(0, rest.find(']') + 1));
  return std::string(rest.substr(0, rest.find(':')));
}

bool allowed_http_host(const std::string& host) {
  return host == "localhost" || host.starts_with("127.") || host == "[::1]" || host == "169.254.170.2" ||
         host == "169.254.170.23" || host == "[fd00:ec2::23]";
}

// A timeout comes in two shapes, as the failure's own kind or as a dispatch failure whose
// connector timed out. Both become provider_timed_out; other failures become provider_failure.
CredentialsError transport_error(const s3::Failure& f, std::string text) {
  std::vector<std::string> causes{f.text};
  for (const auto& c : f.causes) causes.push_back(c.text);
  const bool timed_out = f.kind == s3::FailureKind::timeout ||
                         (f.kind == s3::FailureKind::dispatch && f.connector == s3::ConnectorErrorKind::timeout);
  return timed_out ? provider_timed_out(std::move(text), std::move(causes))
                   : provider_failure(std::move(text), std::move(causes));
}

class ContainerProvider final : public Provider {
 public:
  explicit ContainerProvider(std::shared_ptr<const ResolverContext> ctx) : ctx_(std::move(ctx)) {}
  std::string name() const override { return "EcsContainer"; }
  CredentialsResult provide(std::stop_token stop) override {
    const Environment& env = ctx_->env;
    std::string url;
    // The relative form is looked at first, so the full URI is ignored when both are set.
    if (auto rel = env.non_empty("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
      url = "http://169.254.170.2" + *rel;
    } else if (auto full = env.non_empty("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
      url = *full;
      if (!url.starts_with("https://") && !(url.starts_with("http://") && allowed_http_host(url_host(url))))
        return std::unexpected(invalid_configuration(
            "AWS_CONTAINER_CREDENTIALS_FULL_URI must use https or a loopback or container agent address"));
    } else {
      return std::unexpected(not_loaded("container credentials are not configured"));
    }
    s3::HttpRequest req;
    req.url = url;
    if (auto file = env.non_empty("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
      SharedFileText read;
      read_shared_file(*file, read);
      // A configured file that cannot be read is an error; the token variable is not tried in its
      // place.
      if (read.outcome != SharedFileText::Outcome::read)
        return std::unexpected(invalid_configuration("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE cannot be read"));
      std::string token(read.text);
      while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
      req.headers.set("Authorization", token);
      wipe_string(token);
    } else if (auto token = env.non_empty("AWS_CONTAINER_AUTHORIZATION_TOKEN")) {
      req.headers.set("Authorization", *token);
    }
    req.headers.set("Accept", "application/json");
    auto resp = ctx_->metadata_http->send(req, stop);
    // Done before the response is examined, so the token's copy in the headers is wiped on success
    // and failure alike. The cast is needed because items() gives read-only access.
    for (auto& h : const_cast<std::vector<s3::Header>&>(req.headers.items())) wipe_string(h.value);
    if (!resp) return std::unexpected(transport_error(resp.error(), "the container credentials endpoint could not be reached"));
    if (resp->status != 200) {
      wipe_string(resp->body);
      return std::unexpected(provider_failure("the container credentials endpoint answered HTTP " +
                                              std::to_string(resp->status)));
    }
    auto r = credentials_from_json(resp->body, "the container credentials endpoint");
    wipe_string(resp->body);
    return r;
  }

 private:
  std::shared_ptr<const ResolverContext> ctx_;
};

class ImdsProvider final : public Provider {
 public:
  explicit ImdsProvider(std::shared_ptr<const ResolverContext> ctx) : ctx_(std::move(ctx)) {}
  std::string name() const override { return "Ec2InstanceMetadata"; }
  CredentialsResult provide(std::stop_token stop) override {
    const Environment& env = ctx_->env;
    if (env.is_true("AWS_EC2_METADATA_DISABLED"))
      return std::unexpected(not_loaded("instance metadata is disabled (AWS_EC2_METADATA_DISABLED)"));
    // Trailing slashes are dropped below because the paths appended to base start with one.
    std::string base;
    if (auto e = env.non_empty("AWS_EC2_METADATA_SERVICE_ENDPOINT")) base = *e;
    else if (auto mode = env.non_empty("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE"); mode && (*mode == "IPv6" || *mode == "ipv6"))
      base = "http://[fd00:ec2::254]";
    else base = "http://169.254.169.254";
    while (!base.empty() && base.back() == '/') base.pop_back();

    s3::HttpRequest treq;
    treq.method = "PUT";
    treq.url = base + "/latest/api/token";
    treq.headers.set("x-aws-ec2-metadata-token-ttl-seconds", "21600");
    auto tresp = ctx_->metadata_http->send(treq, stop);
    // An unreachable service counts as not_loaded, the usual case off EC2, so a chain can go on.
    // Once a token has been granted, transport failures are reported as real errors instead.
    if (!tresp) return std::unexpected(not_loaded("instance metadata could not be reached",
                                                  {tresp.error().display()}));
    if (tresp->status != 200)
      return std::unexpected(provider_failure("instance metadata refused a session token: HTTP " +
                                              std::to_string(tresp->status)));
    std::string token = std::move(tresp->body);

    // Reads one path with the session token and the caller's stop token. The header copy of the
    // session token is wiped after each request; the token itself is wiped by provide once no
    // further request needs it.
    auto get = [&](const std::string& path) {
      s3::HttpRequest r;
      r.url = base + path;
      r.headers.set("x-aws-ec2-metadata-token", token);
      auto out = ctx_->metadata_http->send(r, stop);
      for (auto& h : const_cast<std::vector<s3::Header>&>(r.headers.items())) wipe_string(h.value);
      return out;
    };
    auto roles = get("/latest/meta-data/iam/security-credentials/");
    if (!roles) {
      wipe_string(token);
      return std::unexpected(transport_error(roles.error(), "instance metadata could not be read"));
    }
    if (roles->status == 404) {
      wipe_string(token);
      return std::unexpected(not_loaded("the instance has no IAM role"));
    }
    if (roles->status != 200) {
      wipe_string(token);
      return std::unexpected(provider_failure("instance metadata answered HTTP " + std::to_string(roles->status)));
    }
    // Only the first line of the listing is used; without a newline, find returns npos and substr
    // takes the whole body.
    std::string role = roles->body.substr(0, roles->body.find('\n'));
    while (!role.empty() && (role.back() == '\r' || role.back() == ' ')) role.pop_back();
    if (role.empty()) {
      wipe_string(token);
      return std::unexpected(not_loaded("the instance has no IAM role"));
    }
    auto creds = get("/latest/meta-data/iam/security-credentials/" + s3::uri_encode(role));
    // The last request has been sent, so the token is wiped before the paths below part ways.
    wipe_string(token);
    if (!creds) return std::unexpected(transport_error(creds.error(), "instance metadata could not be read"));
    if (creds->status != 200) {
      wipe_string(creds->body);
      return std::unexpected(provider_failure("instance metadata answered HTTP " + std::to_string(creds->status)));
    }
    auto r = credentials_from_json(creds->body, "instance metadata");
    wipe_string(creds->body);
    return r;
  }

 private:
  std::shared_ptr<const ResolverContext> ctx_;
};

}  // namespace

std::shared_ptr<Provider> container_provider(std::shared_ptr<const ResolverContext> ctx) {
  return std::make_shared<ContainerProvider>(std::move(ctx));
}

std::shared_ptr<Provider> imds_provider(std::shared_ptr<const ResolverContext> ctx) {
  return std::make_shared<ImdsProvider>(std::move(ctx));
}

}  // namespace ostrel::awsconfig
